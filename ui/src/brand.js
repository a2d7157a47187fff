// The three outlines of the Fernhive mark in its 272 × 368 box: a ribbon folded into a hive cell that
// grows a stem, and two leaves on the stem. The inline mark and the files under /brand/ share them.
export const MARK_VIEW_BOX = '0 0 272 368';

export const RIBBON_PATH =
  'M147 107L147 174.7L183 195.4L183 268.8L119.5 305.4L56 268.8L56 195.4L119.5 158.8L133 166.6L133 125' +
  'L119.5 117.2L20 174.7L20 289.6L119.5 347L219 289.6L219 174.7L183 153.9L183 107Z';
export const LEFT_LEAF_PATH = 'M162.8 126C119.6 121.4 100.2 78.7 109.1 59C131.5 65.7 166.1 99.7 162.8 126Z';
export const RIGHT_LEAF_PATH = 'M168 123.6C172.4 74.2 228 24.6 252.4 19C262.2 62.9 227.1 130.1 168 123.6Z';
