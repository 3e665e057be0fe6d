// The brand mark, carried inside the application's code (see brandMark in vite.config.js).
import mark from 'virtual:brand-mark'

export const BRAND_MARK = mark
