// TWebcam: one capture window of the capture service, driven by one message per command.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/window/CaptureService.h"

#include <string>

class TWebcam {
public:
    TWebcam(const std::string& Name, HWND ParentWnd, int Left, int Top, int Width, int Height,
            DWORD Style, int ID);

    void ShowFormatDialog();
    void Connect();
    void Disconnect();
    void GrabFrame();
    bool SetPreview(bool On); // whether the capture window did so (a refused start: false)
    void SetPreviewRate(int Ms);
    void SaveDIB(const std::string& Path); // Path in the local 8-bit encoding

    HWND CaptureWnd() const { return FCaptureWnd; }

private:
    HWND FCaptureWnd;
};
