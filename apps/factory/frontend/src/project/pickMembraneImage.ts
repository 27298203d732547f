// Loading the membrane picture into the project: a file dialog, the file as a
// data URL from the back end, its natural size from the web view's decoder.

import { failureText } from '../device/ConnectError';
import type { Severity } from '../device/deviceReducer';
import type { Base64File } from '../device/types';
import type { OpenDialogOptions } from '../shell/shell';
import { startFolder } from './model';
import { isImageDataUrl } from './projectFile';
import type { ProjectImage } from './types';

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'svg'];
/** Pictures above this size make a big project file; they are loaded with a warning. */
export const LARGE_IMAGE_BYTES = 8 * 1024 * 1024;

export const IMAGE_OUTSIDE_SHELL = 'Loading images is only available in the desktop app';
export const LARGE_IMAGE_WARNING = 'Large image: the project file will be big. Consider a smaller picture.';

export interface MembraneImageOptions {
  inShell: () => boolean;
  notify: (message: string, severity: Severity) => void;
  openFileDialog: (options: OpenDialogOptions) => Promise<string | null>;
  readFileBase64: (path: string) => Promise<Base64File>;
  decodeImageSize: (dataUrl: string) => Promise<{ width: number; height: number }>;
  setImage: (image: ProjectImage) => void;
  /** The open project's file, whose folder the dialog starts in. */
  projectPath?: () => string | null;
}

class ImageError extends Error {}

/** The natural size of a picture, through the page's own image decoder. */
export function decodeImageSize(dataUrl: string): Promise<{ width: number; height: number }> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => {
      // A picture without a size (an SVG without width and height) cannot be placed on.
      if (image.naturalWidth > 0 && image.naturalHeight > 0) {
        resolve({ width: image.naturalWidth, height: image.naturalHeight });
      } else {
        reject(new ImageError('cannot decode image'));
      }
    };
    image.onerror = () => reject(new ImageError('cannot decode image'));
    image.src = dataUrl;
  });
}

export async function pickMembraneImage(options: MembraneImageOptions): Promise<void> {
  if (!options.inShell()) {
    options.notify(IMAGE_OUTSIDE_SHELL, 'warning');
    return;
  }
  let file: Base64File;
  let size: { width: number; height: number };
  try {
    const path = await options.openFileDialog({
      title: 'Membrane image',
      multiple: false,
      directory: false,
      filters: [{ name: 'Images', extensions: IMAGE_EXTENSIONS }],
      ...startFolder(options.projectPath?.() ?? null),
    });
    if (path === null) return;
    file = await options.readFileBase64(path);
    // Only what a project file may carry is taken, so the saved file loads again.
    if (!file.mime.startsWith('image/') || !isImageDataUrl(file.data_url)) throw new ImageError('not an image file');
    try {
      size = await options.decodeImageSize(file.data_url);
    } catch {
      throw new ImageError('cannot decode image');
    }
  } catch (error) {
    options.notify(`Cannot load image: ${error instanceof Error ? error.message : failureText(error)}`, 'error');
    return;
  }
  options.setImage({ dataUrl: file.data_url, width: size.width, height: size.height });
  if (file.size > LARGE_IMAGE_BYTES) options.notify(LARGE_IMAGE_WARNING, 'warning');
}
