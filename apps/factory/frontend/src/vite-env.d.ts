/// <reference types="vite/client" />

/** The page's package version, put in by the build for runs outside the shell. */
declare const __APP_VERSION__: string;
