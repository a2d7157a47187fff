export const app = "fixture";
console.log(app);
