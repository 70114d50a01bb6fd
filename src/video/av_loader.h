// FFmpeg's libraries opened on first use: the library links none of them, so a process that
// never touches a video (an image job, --version, an import) never maps FFmpeg or the device,
// network and X11 libraries it pulls in. Every video entry point calls kx_av_load() first.
#ifndef KESTRIX_AV_LOADER_H
#define KESTRIX_AV_LOADER_H

// Opens libavutil, libswresample, libswscale, libavcodec and libavformat (their sonames from the
// headers this library was built with) and resolves every function the video code calls. Once
// per process, thread-safe; later calls return the first answer. 0, or -1 with KESTRIX_E_STATE
// and a text naming the libraries and the loader's reason.
int kx_av_load(void);
// The same plus libavdevice (cameras, the screen, windows): only the live jobs need it.
int kx_av_load_devices(void);

#endif
