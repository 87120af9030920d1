#include "FindInstr.h"

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "UiServices.h"

namespace parlanto {

namespace {

constexpr int kPanelWidth = 375;
constexpr int kPanelHeight = 355;
constexpr int kColumnWidth = 150;
constexpr double kScanButtonQuietSeconds = 0.2;
// Commit kinds of a result-list row that act: a double-click and Enter.
constexpr int kRowCommitDoubleClick = 2;
constexpr int kRowCommitEnter = 3;

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The panel: a dialog that owns its record. Esc and the window's close box
// press Cancel; the keys and focus changes of the search field and the list
// become the handlers' events.
class FindInstrPanel : public QDialog {
public:
    explicit FindInstrPanel(QWidget *parent) : QDialog(parent) {}
    FindInstrDialog *record() const { return m_record.get(); }
    void adopt(std::unique_ptr<FindInstrDialog> record) { m_record = std::move(record); }
    std::unique_ptr<FindInstrDialog> release() { return std::move(m_record); }

    void reject() override {
        // Cancel is the close control: Esc and the close box act as its press.
        if (FindInstrDialog *d = record(); d && d->cancel_ctrl)
            d->cancel_ctrl->click();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<FindInstrDialog> m_record;
};

bool isEnter(const QEvent *event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Whether the search field losing the focus commits its edited text. It
// does when the user moves on inside the dialog (Tab, a click on the list
// or on Scan or Help); it does not when the dialog is going (OK, Cancel, Esc,
// the close box: the focus leaves because the window is hidden), when the
// window only loses the activation (the focus comes back with it) or a
// drop-down opens, and not for a press on OK or Cancel, which close the
// dialog with what the last scan showed.
bool focusLossCommits(const FindInstrDialog &d, const QFocusEvent *event) {
    if (d.closing || !d.pattern_edited)
        return false;
    switch (event->reason()) {
        case Qt::PopupFocusReason:
        case Qt::ActiveWindowFocusReason:
            return false;
        case Qt::MouseFocusReason:
        case Qt::ShortcutFocusReason: {
            const QWidget *to = QApplication::focusWidget();
            return to != d.ok_ctrl && to != d.cancel_ctrl;
        }
        default:
            return true;
    }
}

bool FindInstrPanel::eventFilter(QObject *watched, QEvent *event) {
    FindInstrDialog *d = record();
    if (!d)
        return QDialog::eventFilter(watched, event);
    // The combo box is the focus widget: its line edit is only its proxy.
    if (d->pattern_ctrl && watched == d->pattern_ctrl) {
        if (isEnter(event)) {
            // The key press scans; the commit it leads to finds enter_pressed set.
            const int key = static_cast<QKeyEvent *>(event)->key();
            on_pattern_event(this, d->pattern_ctrl, FINDINSTR_EVENT_KEYPRESS, d, key, 0);
            if (record())
                on_pattern_event(this, d->pattern_ctrl, FINDINSTR_EVENT_COMMIT, d, 0, 0);
            return true;
        }
        if (event->type() == QEvent::FocusOut &&
            focusLossCommits(*d, static_cast<QFocusEvent *>(event)))
            on_pattern_event(this, d->pattern_ctrl, FINDINSTR_EVENT_COMMIT, d, 0, 0);
    } else if (d->list_ctrl && watched == d->list_ctrl) {
        if (isEnter(event)) {
            on_result_list_event(this, d->list_ctrl, FINDINSTR_EVENT_COMMIT, d, kRowCommitEnter, 0);
            return true;
        }
    } else if (isEnter(event) && !static_cast<QKeyEvent *>(event)->isAutoRepeat()) {
        // Enter on a focused button presses it, as Space does.
        auto *button = qobject_cast<QPushButton *>(watched);
        if (button && button->isEnabled() && button->isVisible()) {
            button->click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

QString latin1(const char *text, int size) {
    return QString::fromLatin1(text, qsizetype(strnlen(text, size_t(size))));
}

FindInstrPanel *panelOf(QDialog *panel) {
    return dynamic_cast<FindInstrPanel *>(panel);
}

QPushButton *makeButton(QWidget *panel, const char *name, const QString &label, int top, int left) {
    auto *button = new QPushButton(label, panel);
    button->setObjectName(QLatin1String(name));
    // No default button: Enter in the search field scans and on a row acts on
    // the row; on a focused button the panel's filter presses that button.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->installEventFilter(panel);
    button->setGeometry(left, top, 80, button->sizeHint().height());
    return button;
}

QLabel *makeLabel(QWidget *panel, const QString &text, QWidget *control) {
    auto *label = new QLabel(text, panel);
    label->setBuddy(control);
    const int height = label->sizeHint().height();
    label->setGeometry(control->x(), control->y() - height - 2, control->width(), height);
    return label;
}

// The same callback as the button's, with the record as callback data; a
// callback may destroy the record, so it is copied before the call. OK and
// Cancel mark the dialog as closing while their callback runs.
void callBack(const FindInstrCallback &callback, QDialog *panel, QWidget *control, int event,
              FindInstrDialog *data, int eventData1, int eventData2) {
    if (!callback)
        return;
    const FindInstrCallback call = callback;
    const bool closes =
        control == data->ok_ctrl || control == data->cancel_ctrl || &callback == &data->ok_callback;
    const bool wasClosing = data->closing;
    if (closes)
        data->closing = true;
    QPointer<QDialog> alive(panel);
    call(panel, control, event, data, eventData1, eventData2);
    // The callback may have destroyed the dialog; else it stays open.
    if (closes && alive && FindInstr_Record(panel) == data)
        data->closing = wasClosing;
}

void connectButton(FindInstrPanel *panel, QPushButton *button,
                   FindInstrCallback FindInstrDialog::*callback) {
    QObject::connect(button, &QPushButton::clicked, panel, [panel, button, callback] {
        if (FindInstrDialog *d = panel->record())
            callBack(d->*callback, panel, button, FINDINSTR_EVENT_COMMIT, d, 0, 0);
    });
}

void addShortcut(FindInstrPanel *panel, QKeySequence key, QPushButton *button) {
    auto *shortcut = new QShortcut(key, panel);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isVisible())
            button->click();
    });
}

int createControls(FindInstrPanel *panel, FindInstrDialog *d) {
    // The search field: a drop-down combo box over the history.
    auto *pattern = new QComboBox(panel);
    pattern->setObjectName(QStringLiteral("FINDINSTR_PATTERN"));
    pattern->setEditable(true);
    pattern->setInsertPolicy(QComboBox::NoInsert);
    pattern->setDuplicatesEnabled(false);
    pattern->lineEdit()->setMaxLength(kFindInstrPatternSize - 1);
    auto *completer = new QCompleter(pattern->model(), pattern);
    completer->setCompletionMode(QCompleter::InlineCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    pattern->setCompleter(completer);
    pattern->setGeometry(20, 41, 250, pattern->sizeHint().height());
    d->pattern_ctrl = pattern;
    const int filled = d->history ? d->history->count() : 0;
    for (int i = 0; i < filled; ++i)
        pattern->addItem(latin1(d->history->slot(i), kFindInstrPatternSize));
    if (filled > 0)
        pattern->setCurrentIndex(0);
    else
        pattern->setCurrentIndex(-1);
    pattern->installEventFilter(panel);
    QObject::connect(pattern->lineEdit(), &QLineEdit::textEdited, panel, [panel] {
        if (FindInstrDialog *r = panel->record())
            r->pattern_edited = true;
    });
    QObject::connect(pattern, &QComboBox::activated, panel, [panel](int index) {
        // A picked drop-down entry: a value change, then the commit.
        FindInstrDialog *r = panel->record();
        if (!r)
            return;
        on_pattern_event(panel, r->pattern_ctrl, FINDINSTR_EVENT_VAL_CHANGED, r, index, 0);
        if (panel->record())
            on_pattern_event(panel, r->pattern_ctrl, FINDINSTR_EVENT_COMMIT, r, 0, 0);
    });

    d->scan_ctrl = makeButton(panel, "FINDINSTR_SCAN", QStringLiteral("Scan <F5>"), 40, 275);
    QObject::connect(d->scan_ctrl, &QPushButton::clicked, panel, [panel] {
        if (FindInstrDialog *r = panel->record())
            on_scan_button(panel, r->scan_ctrl, FINDINSTR_EVENT_COMMIT, r, 0, 0);
    });
    addShortcut(panel, QKeySequence(Qt::Key_F5), d->scan_ctrl);

    // The result list: Resource, Alias, Interface, with the rows' icons.
    auto *list = new QTreeView(panel);
    list->setObjectName(QStringLiteral("FINDINSTR_LIST"));
    list->setGeometry(20, 91, 335, 160);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setIconSize(QSize(16, 16));
    d->results = new FindInstrResults(&d->image_list, list);
    list->setModel(d->results);
    d->resource_column = FindInstrResults::ResourceColumn;
    d->alias_column = FindInstrResults::AliasColumn;
    d->interface_column = FindInstrResults::InterfaceColumn;
    list->header()->setStretchLastSection(false);
    for (int c = 0; c < FindInstrResults::ColumnCount; ++c)
        list->setColumnWidth(c, kColumnWidth);
    d->list_ctrl = list;
    makeLabel(panel, QStringLiteral("Scan Result"), list);
    list->installEventFilter(panel);
    QObject::connect(list->selectionModel(), &QItemSelectionModel::currentChanged, panel, [panel] {
        if (FindInstrDialog *r = panel->record())
            on_result_list_event(panel, r->list_ctrl, FINDINSTR_EVENT_VAL_CHANGED, r, 0, 0);
    });
    QObject::connect(list, &QTreeView::clicked, panel, [panel] {
        if (FindInstrDialog *r = panel->record())
            on_result_list_event(panel, r->list_ctrl, FINDINSTR_EVENT_LEFT_CLICK, r, 0, 0);
    });
    QObject::connect(list, &QTreeView::doubleClicked, panel, [panel] {
        if (FindInstrDialog *r = panel->record())
            on_result_list_event(panel, r->list_ctrl, FINDINSTR_EVENT_COMMIT, r,
                                 kRowCommitDoubleClick, 0);
    });
    const int status = load_kind_images(*d);
    if (status < 0)
        return status;

    auto *resource = new QLineEdit(panel);
    resource->setObjectName(QStringLiteral("FINDINSTR_RESOURCE"));
    resource->setReadOnly(true);
    resource->setFocusPolicy(Qt::NoFocus);
    resource->setGeometry(20, 281, 335, resource->sizeHint().height());
    d->resource_ctrl = resource;
    makeLabel(panel, QStringLiteral("Resource String"), resource);

    d->help_ctrl = makeButton(panel, "FINDINSTR_HELP", QStringLiteral("&Help"), 320, 20);
    d->help_ctrl->setVisible(bool(d->help_callback));
    connectButton(panel, d->help_ctrl, &FindInstrDialog::help_callback);
    addShortcut(panel, QKeySequence(Qt::Key_F1), d->help_ctrl);

    d->cancel_ctrl = makeButton(panel, "FINDINSTR_CANCEL", QStringLiteral("&Cancel"), 320, 275);
    connectButton(panel, d->cancel_ctrl, &FindInstrDialog::cancel_callback);
    // Esc reaches reject(), which presses Cancel.

    d->ok_ctrl = makeButton(panel, "FINDINSTR_OK", QStringLiteral("&OK"), 320, 185);
    d->ok_ctrl->setEnabled(false);
    connectButton(panel, d->ok_ctrl, &FindInstrDialog::ok_callback);

    // Tab positions 0, 1, 2, 4, 5, 6; the Resource String box takes no focus.
    QWidget::setTabOrder(pattern, d->scan_ctrl);
    QWidget::setTabOrder(d->scan_ctrl, list);
    QWidget::setTabOrder(list, d->help_ctrl);
    QWidget::setTabOrder(d->help_ctrl, d->cancel_ctrl);
    QWidget::setTabOrder(d->cancel_ctrl, d->ok_ctrl);
    return 0;
}

void copyText(char *out, int size, const char *text) {
    const size_t n = strnlen(text, size_t(size) - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Follows the active row: a free row is chosen (its name shown, OK enabled),
// a busy one clears the choice and dims OK. Returns true for a free row.
bool followActiveRow(FindInstrDialog &d) {
    const int row = d.list_ctrl->currentIndex().row();
    if (row < 0 || row >= d.results->count())
        return false;
    if (!d.results->busy(row)) {
        const std::string_view name = d.results->text(row, FindInstrResults::ResourceColumn);
        const size_t n = std::min(name.size(), sizeof d.selected - 1);
        std::memcpy(d.selected, name.data(), n);
        d.selected[n] = '\0';
        d.resource_ctrl->setText(FindInstrResults::displayText(std::string_view(d.selected)));
        d.ok_ctrl->setEnabled(true);
        return true;
    }
    d.selected[0] = '\0';
    d.resource_ctrl->clear();
    d.ok_ctrl->setEnabled(false);
    return false;
}

}  // namespace

FindInstrDialog *FindInstr_Record(QDialog *panel) {
    FindInstrPanel *p = panelOf(panel);
    return p ? p->record() : nullptr;
}

QString FindInstr_ErrorString(int status) {
    switch (status) {
        case FINDINSTR_ERR_OUT_OF_MEMORY:
            return QStringLiteral("Out of memory");
        case FINDINSTR_ERR_INVALID_PANEL:
            return QStringLiteral("The panel is not a Find Instrument dialog");
        case FINDINSTR_ERR_INVALID_ATTRIBUTE_VALUE:
            return QStringLiteral("Invalid attribute value");
        case FINDINSTR_ERR_INVALID_ATTRIBUTE:
            return QStringLiteral("Invalid attribute");
        default:
            return status < 0 ? QStringLiteral("User interface error %1").arg(status)
                              : QStringLiteral("No error");
    }
}

int FindInstr_Create(const FindInstrServices &services, QWidget *parent, SearchHistory *history,
                     const ResourceKind *kinds, uint32_t kind_count,
                     FindInstrCallback help_callback, FindInstrCallback cancel_callback,
                     FindInstrCallback ok_callback, QDialog **panel) {
    if (panel)
        *panel = nullptr;
    std::unique_ptr<FindInstrDialog> record;
    try {
        record = std::make_unique<FindInstrDialog>();
        record->images.resize(kinds ? kind_count : 0);
    } catch (const std::bad_alloc &) {
        return FINDINSTR_ERR_OUT_OF_MEMORY;
    }
    FindInstrDialog *d = record.get();
    d->visa = &services.visa;
    d->ui = &services.ui;
    d->icon_folder = services.iconFolder;
    d->clock = services.clock ? services.clock : std::function<double()>(steadySeconds);
    d->last_commit_scan = d->clock();
    d->history = history;
    d->history_slots = history ? SearchHistory::kSlots : 0;
    d->kinds = kinds;
    d->kind_count = kinds ? kind_count : 0;
    d->help_callback = std::move(help_callback);
    d->cancel_callback = std::move(cancel_callback);
    d->ok_callback = std::move(ok_callback);
    d->selected[0] = '\0';

    auto panelOwner = std::make_unique<FindInstrPanel>(parent);
    FindInstrPanel *p = panelOwner.get();
    p->setObjectName(QStringLiteral("FINDINSTR"));
    p->setWindowTitle(QStringLiteral("Find Instrument"));
    p->setFixedSize(kPanelWidth, kPanelHeight);
    // Centred on the screen (moved explicitly, so showing it keeps the place).
    if (QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        p->move(area.x() + (area.width() - kPanelWidth) / 2,
                area.y() + (area.height() - kPanelHeight) / 2);
    }
    d->panel = p;

    const int status = createControls(p, d);
    if (status < 0) {
        release_kind_images(*d);
        return status;
    }
    p->adopt(std::move(record));
    panelOwner.release();
    if (panel)
        *panel = p;
    return 0;
}

int FindInstr_Destroy(QDialog *panel) {
    FindInstrPanel *p = panelOf(panel);
    std::unique_ptr<FindInstrDialog> d = p ? p->release() : nullptr;
    if (!d)
        return FINDINSTR_ERR_INVALID_PANEL;
    // Discarded from the event loop: this may run inside one of its callbacks.
    p->deleteLater();
    release_kind_images(*d);
    return 0;
}

int FindInstr_Scan(QDialog *panel) {
    FindInstrDialog *d = FindInstr_Record(panel);
    if (!d)
        return FINDINSTR_ERR_INVALID_PANEL;
    UiServices &ui = *d->ui;
    ui.setWaitCursor(true);
    const int status = scan_resources(panel);
    ui.setWaitCursor(false);
    return status;
}

int FindInstr_GetSelection(QDialog *panel, char *pattern, char *resource) {
    FindInstrDialog *d = FindInstr_Record(panel);
    if (!d)
        return FINDINSTR_ERR_INVALID_PANEL;
    if (pattern)
        copyText(pattern, kFindInstrPatternSize, d->pattern);
    if (resource)
        copyText(resource, kFindInstrResourceSize, d->selected);
    return 0;
}

int FindInstr_GetAttribute(QDialog *panel, int attribute, int *value) {
    FindInstrDialog *d = FindInstr_Record(panel);
    if (!d)
        return FINDINSTR_ERR_INVALID_PANEL;
    if (attribute != FINDINSTR_ATTR_SHOW_UNAVAILABLE)
        return FINDINSTR_ERR_INVALID_ATTRIBUTE;
    if (value)
        *value = d->show_unavailable;
    return 0;
}

int FindInstr_SetAttribute(QDialog *panel, int attribute, int value) {
    FindInstrDialog *d = FindInstr_Record(panel);
    if (!d)
        return FINDINSTR_ERR_INVALID_PANEL;
    if (attribute != FINDINSTR_ATTR_SHOW_UNAVAILABLE)
        return FINDINSTR_ERR_INVALID_ATTRIBUTE;
    if (value != 0 && value != 1)
        return FINDINSTR_ERR_INVALID_ATTRIBUTE_VALUE;
    d->show_unavailable = value;
    return 0;
}

int on_pattern_event(QDialog *panel, QWidget *, int event, FindInstrDialog *data, int eventData1,
                     int) {
    if (!data)
        return 0;
    if (event == FINDINSTR_EVENT_KEYPRESS) {
        if (eventData1 == Qt::Key_Return || eventData1 == Qt::Key_Enter) {
            data->enter_pressed = 1;
            data->pattern_edited = false;
            FindInstr_Scan(panel);
        }
        return 0;
    }
    if (event == FINDINSTR_EVENT_COMMIT) {
        data->pattern_edited = false;
        if (data->enter_pressed == 1) {
            data->enter_pressed = 0;
            return 0;
        }
        FindInstr_Scan(panel);
        data->last_commit_scan = data->clock();
    }
    return 0;
}

int on_scan_button(QDialog *panel, QWidget *, int event, FindInstrDialog *data, int, int) {
    if (!data || event != FINDINSTR_EVENT_COMMIT)
        return 0;
    if (data->clock() - data->last_commit_scan > kScanButtonQuietSeconds)
        FindInstr_Scan(panel);
    return 0;
}

int on_result_list_event(QDialog *panel, QWidget *control, int event, FindInstrDialog *data,
                         int eventData1, int eventData2) {
    if (!data)
        return 0;
    switch (event) {
        case FINDINSTR_EVENT_VAL_CHANGED:
        case FINDINSTR_EVENT_LEFT_CLICK:
            if (data->listed_count != 0)
                followActiveRow(*data);
            break;
        case FINDINSTR_EVENT_COMMIT:
            if (eventData1 != kRowCommitDoubleClick && eventData1 != kRowCommitEnter)
                break;
            // A free row acts as OK; a busy one only clears the choice.
            if (followActiveRow(*data))
                callBack(data->ok_callback, panel, control, event, data, eventData1, eventData2);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace parlanto
