import "./screens-Fx02.js";
export default 4;
