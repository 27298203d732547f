import { describe, expect, it, vi } from 'vitest';
import type { Severity } from '../device/deviceReducer';
import type { Base64File } from '../device/types';
import {
  IMAGE_OUTSIDE_SHELL,
  LARGE_IMAGE_BYTES,
  LARGE_IMAGE_WARNING,
  pickMembraneImage,
  type MembraneImageOptions,
} from './pickMembraneImage';

const PNG: Base64File = { data_url: 'data:image/png;base64,iVBORw0KGgo=', mime: 'image/png', size: 1234 };

function setup(overrides: Partial<MembraneImageOptions> = {}) {
  const notes: Array<[string, Severity]> = [];
  const options: MembraneImageOptions = {
    inShell: () => true,
    notify: (message, severity) => notes.push([message, severity]),
    openFileDialog: vi.fn(async () => '/pictures/keypad.png'),
    readFileBase64: vi.fn(async () => PNG),
    decodeImageSize: vi.fn(async () => ({ width: 640, height: 880 })),
    setImage: vi.fn(),
    ...overrides,
  };
  return { options, notes };
}

describe('pickMembraneImage', () => {
  it('asks for a picture, reads it and puts it into the project with its natural size', async () => {
    const { options, notes } = setup();
    await pickMembraneImage(options);
    expect(options.openFileDialog).toHaveBeenCalledWith({
      title: 'Membrane image',
      multiple: false,
      directory: false,
      filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'svg'] }],
    });
    expect(options.readFileBase64).toHaveBeenCalledWith('/pictures/keypad.png');
    expect(options.decodeImageSize).toHaveBeenCalledWith(PNG.data_url);
    expect(options.setImage).toHaveBeenCalledWith({ dataUrl: PNG.data_url, width: 640, height: 880 });
    expect(notes).toEqual([]);
  });

  it.each<[string, Partial<MembraneImageOptions>, string]>([
    ['an unreadable file', { readFileBase64: () => Promise.reject('Permission denied (os error 13)') }, 'Permission denied (os error 13)'],
    [
      'a file that is not a picture',
      { readFileBase64: async () => ({ data_url: 'data:application/octet-stream;base64,AAAA', mime: 'application/octet-stream', size: 3 }) },
      'not an image file',
    ],
    [
      'a picture type a project cannot carry',
      { readFileBase64: async () => ({ data_url: 'data:image/tiff;base64,AAAA', mime: 'image/tiff', size: 3 }) },
      'not an image file',
    ],
    ['a picture that does not decode', { decodeImageSize: () => Promise.reject(new Error('broken')) }, 'cannot decode image'],
  ])('reports %s and leaves the project', async (_what, overrides, message) => {
    const { options, notes } = setup(overrides);
    await pickMembraneImage(options);
    expect(options.setImage).not.toHaveBeenCalled();
    expect(notes).toEqual([[`Cannot load image: ${message}`, 'error']]);
  });

  it('does nothing when the dialog is cancelled', async () => {
    const { options, notes } = setup({ openFileDialog: async () => null });
    await pickMembraneImage(options);
    expect(options.readFileBase64).not.toHaveBeenCalled();
    expect(options.setImage).not.toHaveBeenCalled();
    expect(notes).toEqual([]);
  });

  it('outside the window only warns', async () => {
    const { options, notes } = setup({ inShell: () => false });
    await pickMembraneImage(options);
    expect(options.openFileDialog).not.toHaveBeenCalled();
    expect(notes).toEqual([[IMAGE_OUTSIDE_SHELL, 'warning']]);
  });

  it.each([
    [LARGE_IMAGE_BYTES, []],
    [LARGE_IMAGE_BYTES + 1, [[LARGE_IMAGE_WARNING, 'warning']]],
  ])('a picture of %i bytes is kept, warned about above 8 MiB', async (size, expected) => {
    const { options, notes } = setup({ readFileBase64: async () => ({ ...PNG, size }) });
    await pickMembraneImage(options);
    expect(options.setImage).toHaveBeenCalledOnce();
    expect(notes).toEqual(expected);
  });
});
