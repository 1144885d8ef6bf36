// The window's captions in the font the window really uses, against the widths of their
// controls, on the screen scale the test is run at (QT_SCALE_FACTOR).
// SPDX-License-Identifier: MIT
#include "app/Startup.h"
#include "ui/WebcamForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

namespace {

// The room the style leaves for the caption inside button (its frame, or the check mark, off).
QRect CaptionRoom(QAbstractButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    if (auto* push = qobject_cast<QPushButton*>(&button)) {
        if (push->autoDefault())
            option.features |= QStyleOptionButton::AutoDefaultButton;
        return button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
    }
    return button.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, &button);
}

// Catches a caption cut off by its button ("Configuration" in a wider substitute font), and a
// window that does not get the Tahoma that is installed.
TEST(FontFitTest, EveryCaptionFitsItsControl) {
    if (!startup::ProvideWindowFont())
        GTEST_SKIP() << "no Tahoma here: fontconfig has none and fonts-wine is not installed "
                        "(scripts/setup.sh installs it; the package recommends it)";
    TFrmWebcam form;
    form.show();
    const QList<QAbstractButton*> buttons = form.findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 7); // six push buttons and Preview
    for (QAbstractButton* button : buttons) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_EQ(QFontInfo(button->font()).family(), QLatin1String("Tahoma"));
        EXPECT_EQ(QFontInfo(button->font()).pointSize(), 8);
        const int needed = QFontMetrics(button->font(), button).horizontalAdvance(button->text());
        const QRect room = CaptionRoom(*button);
        EXPECT_LE(needed, room.width())
            << "needs " << needed << " pixels, has " << room.width() << " of the button's "
            << button->width() << " at scale " << qgetenv("QT_SCALE_FACTOR").toStdString();
    }
}

} // namespace
