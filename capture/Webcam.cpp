// TWebcam: one capture window of the capture service, driven by one message per command.
// SPDX-License-Identifier: MIT
#include "capture/Webcam.h"

#include "platform/capture/driver/Logging.h"

// The service takes the same arguments in its own order: style second, parent and ID last.
TWebcam::TWebcam(const std::string& Name, HWND ParentWnd, int Left, int Top, int Width, int Height,
                 DWORD Style, int ID)
    : FCaptureWnd(
          capCreateCaptureWindowA(Name.c_str(), Style, Left, Top, Width, Height, ParentWnd, ID)) {}

void TWebcam::ShowFormatDialog() {
    if (FCaptureWnd != 0)
        SendMessage(FCaptureWnd, WM_CAP_DLG_VIDEOFORMAT, 0, 0);
}

void TWebcam::Connect() {
    if (FCaptureWnd != 0)
        SendMessage(FCaptureWnd, WM_CAP_DRIVER_CONNECT, 0, 0);
}

void TWebcam::Disconnect() {
    if (FCaptureWnd != 0)
        SendMessage(FCaptureWnd, WM_CAP_DRIVER_DISCONNECT, 0, 0);
}

void TWebcam::GrabFrame() {
    if (FCaptureWnd != 0)
        SendMessage(FCaptureWnd, WM_CAP_GRAB_FRAME, 0, 0);
}

bool TWebcam::SetPreview(bool On) {
    return FCaptureWnd != 0 && SendMessage(FCaptureWnd, WM_CAP_SET_PREVIEW, On ? 1 : 0, 0) != FALSE;
}

void TWebcam::SetPreviewRate(int Ms) {
    if (FCaptureWnd != 0)
        SendMessage(FCaptureWnd, WM_CAP_SET_PREVIEWRATE, static_cast<WPARAM>(Ms), 0);
}

// A failed save shows no box; the log keeps it, so the user can learn why no file appeared.
void TWebcam::SaveDIB(const std::string& Path) {
    if (FCaptureWnd != 0 && SendMessage(FCaptureWnd, WM_CAP_FILE_SAVEDIB, 0,
                                        reinterpret_cast<LPARAM>(Path.c_str())) == FALSE)
        qCWarning(lcWindow,
                  "Save DIB to \"%s\" failed: no picture yet, or the path is not a regular file "
                  "that can be written (a folder, a pipe, a missing folder, no permission)",
                  Path.c_str());
}
