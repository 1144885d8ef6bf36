// TFrmWebcam: the main window, with the preview panel, the device commands and the motion watch.
// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TFrameImage;
class TWebcam;

class TFrmWebcam : public QWidget {
    Q_OBJECT

public:
    // Builds the window and its controls, then runs FormCreate.
    explicit TFrmWebcam(QWidget* parent = nullptr);
    ~TFrmWebcam() override;

    // The controls, in declaration order; the window owns them as its Qt children.
    QLabel* pnlWebcam = nullptr;
    QPushButton* btnConnect = nullptr;
    QPushButton* btnDisconnect = nullptr;
    QPushButton* btnGrabFrame = nullptr;
    QPushButton* btnConfiguration = nullptr;
    QLineEdit* edtWebcamImageFileName = nullptr;
    QPushButton* btnSave = nullptr;
    QCheckBox* cbPreview = nullptr;
    TFrameImage* Image1 = nullptr;
    QPushButton* btnCopy = nullptr;
    QTimer* Timer1 = nullptr;
    TFrameImage* OldImage = nullptr;

    // Event handlers. Each runs its whole body inside the standard error report.
    void FormCreate();
    void btnConnectClick();
    void btnDisconnectClick();
    void btnGrabFrameClick();
    void btnConfigurationClick();
    void btnSaveClick();
    void cbPreviewClick();
    void btnCopyClick(); // one watch cycle; also the tick of Timer1

private:
    std::unique_ptr<TWebcam> FWebcam;

    // The watch cycle and its adapters over this window (WebcamForm.cpp).
    struct TWatch;
    std::unique_ptr<TWatch> FWatch;

    TWebcam& Webcam();
};
