export const screens = [1, 2, 3];
