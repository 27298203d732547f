// Who we are, as the About dialog and the Help menu show it.

export const PRODUCT_NAME = 'VX40B Factory';
export const APP_VERSION: string = __APP_VERSION__;
export const MAKER_NAME = 'QUORVANE';
export const MAKER_SITE = 'https://www.quorvane.com/';
/** The web site as the operator reads it. */
export const MAKER_SITE_TEXT = 'www.quorvane.com';
