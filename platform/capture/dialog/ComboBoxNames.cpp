// Combo boxes that an assistive technology names by what they choose, not by their value.
// SPDX-License-Identifier: MIT
#include "platform/capture/dialog/ComboBoxNames.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLineEdit>

namespace capture {

namespace {

// The current entry, selected in the list, is where a screen reader finds the value once the
// name is the label's (the list selects nothing of itself until it opens).
void SelectCurrentInList(QComboBox* box) {
    QItemSelectionModel* selection = box->view()->selectionModel();
    if (selection == nullptr)
        return;
    const QModelIndex current =
        box->model()->index(box->currentIndex(), box->modelColumn(), box->rootModelIndex());
    if (current.isValid())
        selection->select(current, QItemSelectionModel::ClearAndSelect);
    else
        selection->clearSelection();
}

// The toolkit's combo box as AT-SPI sees it (its list and, when editable, its edit box as
// children; Show menu and Press open and close the list), named by its accessible name.
class NamedComboBoxAccessible final : public QAccessibleWidget {
public:
    explicit NamedComboBoxAccessible(QComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name:
            if (!box()->accessibleName().isEmpty())
                return box()->accessibleName();
            return current();
        case QAccessible::Value:
            return current();
        default:
            return QAccessibleWidget::text(t);
        }
    }

    int childCount() const override { return box()->isEditable() ? 2 : 1; }
    QAccessibleInterface* child(int index) const override {
        if (index == 0) {
            // A list filled with its signals blocked told nothing: select the entry now.
            SelectCurrentInList(box());
            return QAccessible::queryAccessibleInterface(box()->view());
        }
        if (index == 1 && box()->isEditable())
            return QAccessible::queryAccessibleInterface(box()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr)
            return -1;
        if (child->object() == box()->view())
            return 0;
        if (box()->isEditable() && child->object() == box()->lineEdit())
            return 1;
        return -1;
    }
    QAccessibleInterface* focusChild() const override {
        if (box()->view()->hasFocus())
            return child(0);
        if (box()->isEditable())
            return child(1);
        return nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        if (box()->isVisible() && box()->view()->isVisible()) {
            QAccessibleInterface* list = child(0);
            if (list && list->rect().contains(x, y))
                return list;
        }
        return nullptr;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& name) override {
        if (name != showMenuAction() && name != pressAction())
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
    QString current() const {
        return box()->isEditable() ? box()->lineEdit()->text() : box()->currentText();
    }
};

QAccessibleInterface* NamedComboBoxFactory(const QString& key, QObject* object) {
    if (key != QLatin1String("QComboBox") || !object->isWidgetType())
        return nullptr;
    auto* box = static_cast<QComboBox*>(object);
    QObject::connect(box, &QComboBox::currentIndexChanged, box,
                     [box] { SelectCurrentInList(box); });
    SelectCurrentInList(box);
    return new NamedComboBoxAccessible(box);
}

} // namespace

void NameComboBoxesByTheirAccessibleName() {
    static const bool installed = [] {
        QAccessible::installFactory(NamedComboBoxFactory);
        return true;
    }();
    (void)installed;
}

} // namespace capture
