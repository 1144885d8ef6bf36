// Tests of the desktop conventions inside the program: Qt's own texts in the user's language
// and the names a screen reader gives the controls that have no caption.
// SPDX-License-Identifier: MIT
#include "app/Startup.h"
#include "ui/FrameImage.h"
#include "ui/WebcamForm.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QSet>
#include <QTranslator>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The first entry of the edit box's own context menu, as the user would see it (without its
// shortcut, which follows a tab).
std::string FirstContextMenuEntry() {
    QLineEdit edit;
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    const QAction* first = menu->actions().value(0);
    return first ? first->text().section(QLatin1Char('\t'), 0, 0).toStdString() : std::string();
}

struct TranslationCase {
    const char* locale;
    bool found;
    const char* undo; // the context menu's first entry afterwards
};

// Catches a catalogue that is looked for under the wrong name or folder (German stays
// English), and a locale without a catalogue that breaks Qt's English texts.
const TranslationCase kTranslations[] = {
    {"de_DE", true, "&R\u00fcckg\u00e4ngig"},
    {"fr_FR", true, "&Annuler"},
    {"sw_KE", false, "&Undo"},
};

TEST(QtTranslations, QtsOwnTextsFollowTheLocaleWhereACatalogueIsInstalled) {
    ASSERT_EQ(FirstContextMenuEntry(), "&Undo") << "no translator at the start";
    for (const TranslationCase& c : kTranslations) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(startup::InstallQtTranslations(*qApp, QLocale(QString::fromLatin1(c.locale))),
                  c.found);
        EXPECT_EQ(FirstContextMenuEntry(), c.undo);
        // A translator leaves the application when it is deleted.
        qDeleteAll(qApp->findChildren<QTranslator*>());
    }
}

// Catches a control without a caption that a screen reader cannot name, or two it cannot
// tell apart; the capture window is the one the window's creation placed in the panel.
TEST(AccessibleNames, ControlsWithoutACaptionHaveDistinctNames) {
    TFrmWebcam form;
    form.show();
    QWidget* captureWindow = form.pnlWebcam->findChild<QWidget*>(QStringLiteral("captureWindow0"));
    ASSERT_NE(captureWindow, nullptr);
    const QWidget* controls[] = {form.pnlWebcam, form.edtWebcamImageFileName, form.Image1,
                                 form.OldImage, captureWindow};
    QSet<QString> names;
    for (const QWidget* control : controls) {
        QAccessibleInterface* accessible =
            QAccessible::queryAccessibleInterface(const_cast<QWidget*>(control));
        ASSERT_NE(accessible, nullptr);
        const QString name = accessible->text(QAccessible::Name);
        SCOPED_TRACE(control->metaObject()->className() + std::string(" named \"") +
                     name.toStdString() + "\"");
        EXPECT_FALSE(name.isEmpty());
        EXPECT_FALSE(names.contains(name));
        names.insert(name);
    }
    // The edit box still shows its path, and the panel its caption.
    EXPECT_EQ(form.edtWebcamImageFileName->text(), QStringLiteral("d:\\Filename.bmp"));
    EXPECT_EQ(form.pnlWebcam->text(), QStringLiteral("Webcam not connected"));
}

} // namespace
