// The Find Instrument dialog: a self-contained component, built in code,
// that scans VISA resources with a search expression, lists the instruments
// of the kinds its caller names with a free or busy icon, keeps the caller's
// search history in step with its drop-down list, and reports Help, Cancel
// and OK through the caller's callbacks. It knows nothing of the rest of the
// program: the VISA binding, the UI services and the history are handed in.
#pragma once

#include <QFont>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "FindInstrResults.h"
#include "SearchHistory.h"
#include "visa.h"

class QComboBox;
class QDialog;
class QLineEdit;
class QPushButton;
class QTreeView;
class QWidget;

namespace parlanto {

class UiServices;
class VisaLibrary;

// Status codes of the component (negative: failure).
inline constexpr int FINDINSTR_ERR_OUT_OF_MEMORY = -12;
inline constexpr int FINDINSTR_ERR_INVALID_PANEL = -4;
inline constexpr int FINDINSTR_ERR_INVALID_ATTRIBUTE_VALUE = -14;
inline constexpr int FINDINSTR_ERR_INVALID_ATTRIBUTE = -46;

// The one attribute: 1 lists busy resources too (the default), 0 hides them.
inline constexpr int FINDINSTR_ATTR_SHOW_UNAVAILABLE = 1;

// Events handed to the callbacks and handlers.
inline constexpr int FINDINSTR_EVENT_COMMIT = 1;
inline constexpr int FINDINSTR_EVENT_VAL_CHANGED = 2;
inline constexpr int FINDINSTR_EVENT_LEFT_CLICK = 3;
inline constexpr int FINDINSTR_EVENT_KEYPRESS = 7;

// A result row's resource name as the library gave it (QByteArray, in the
// Resource column); the cell shows it escaped for display. Qt::UserRole in
// the same column holds the row's value: 0 free, 1 busy.
inline constexpr int kFindInstrNameRole = Qt::UserRole + 1;

// Sizes of the texts: a search pattern (511 characters and a zero) and a
// VISA resource name.
inline constexpr int kFindInstrPatternSize = SearchHistory::kSlotSize;
inline constexpr int kFindInstrResourceSize = VI_FIND_BUFLEN;

// One listable kind of resource and its icons.
struct ResourceKind {
    ViUInt16 interface_type;     // VISA interface type; 0 matches every type
    const char *resource_class;  // compared exactly, letter case included
    const char *icon_free;       // icon file of a free resource; "" for none
    const char *icon_busy;       // icon file of a busy one; "" for none
};

// The loaded icons of one kind and their places in the list's image list.
struct KindImages {
    QIcon free_bitmap;  // null when not loaded
    QIcon busy_bitmap;
    int free_index = -1;  // -1 when not added
    int busy_index = -1;
};

struct FindInstrDialog;

// A control callback: panel, control, event, callback data (the dialog's
// record), two event data words. Acts only on FINDINSTR_EVENT_COMMIT.
using FindInstrCallback = std::function<int(QDialog *panel, QWidget *control, int event,
                                            FindInstrDialog *data, int eventData1, int eventData2)>;

// What the component needs of its surroundings.
struct FindInstrServices {
    VisaLibrary &visa;
    UiServices &ui;
    // Relative icon paths of the kinds table start here.
    QString iconFolder;
    // Seconds of a monotonic clock; empty for the steady clock. Tests pass
    // their own to drive the 0.2 s rule of the Scan button.
    std::function<double()> clock;
};

// The record of one open dialog, found again through its panel.
struct FindInstrDialog {
    QDialog *panel = nullptr;
    uint32_t kind_count = 0;
    const ResourceKind *kinds = nullptr;  // the caller's table
    std::vector<KindImages> images;       // kind_count entries
    uint32_t history_slots = 0;
    SearchHistory *history = nullptr;  // the caller's
    char pattern[kFindInstrPatternSize] = {};
    uint32_t found_count = 0;
    uint32_t listed_count = 0;
    char selected[kFindInstrResourceSize] = {};
    int32_t show_unavailable = 1;
    QComboBox *pattern_ctrl = nullptr;
    QPushButton *scan_ctrl = nullptr;
    QTreeView *list_ctrl = nullptr;  // shows `results`
    QLineEdit *resource_ctrl = nullptr;
    QPushButton *help_ctrl = nullptr;
    QPushButton *ok_ctrl = nullptr;
    QPushButton *cancel_ctrl = nullptr;
    FindInstrCallback help_callback;
    FindInstrCallback cancel_callback;
    FindInstrCallback ok_callback;
    int interface_column = 0;
    int alias_column = 0;
    int resource_column = 0;
    int32_t enter_pressed = 0;
    double last_commit_scan = 0.0;

    // The surroundings (FindInstrServices) and the list's image list.
    VisaLibrary *visa = nullptr;
    UiServices *ui = nullptr;
    QString icon_folder;
    std::function<double()> clock;
    QList<QIcon> image_list;
    // The user changed the search field's text since its last commit.
    bool pattern_edited = false;
    // OK or Cancel is being answered: the dialog is going, and the focus
    // leaving the search field on the way is no commit.
    bool closing = false;
    // The result list's rows (owned by the list).
    FindInstrResults *results = nullptr;
    // Widths of the result list's texts in `width_font`, keyed by the
    // library's bytes, each distinct text measured once while the dialog is
    // open (a rescan lists the same names again).
    QFont width_font;
    QHash<QByteArray, qreal> text_widths;
    // Per column, for cells without and with an icon: the widest text of
    // this scan and its row (-1: no such cell yet).
    qreal widest_text[FindInstrResults::ColumnCount][2] = {};
    int widest_row[FindInstrResults::ColumnCount][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Rows listed by the running scan, added to the list in one insertion.
    FindInstrResults::Batch pending_rows;

    FindInstrDialog() = default;
    FindInstrDialog(const FindInstrDialog &) = delete;
    FindInstrDialog &operator=(const FindInstrDialog &) = delete;
};

// Builds the dialog (title "Find Instrument", 375 x 355, centred on the
// screen, not shown) over `parent` (may be null). `history` (may be null)
// is edited in place by every scan;
// `kinds` must outlive the dialog. Without a help callback the Help button is
// hidden. Returns 0 and the panel in *panel, or a negative status
// (FINDINSTR_ERR_OUT_OF_MEMORY, ...) and nothing is left behind.
int FindInstr_Create(const FindInstrServices &services, QWidget *parent, SearchHistory *history,
                     const ResourceKind *kinds, uint32_t kind_count,
                     FindInstrCallback help_callback, FindInstrCallback cancel_callback,
                     FindInstrCallback ok_callback, QDialog **panel);
// Frees the record and discards the panel (later, from the event loop, so it
// may be called from the dialog's own callbacks). The caller hides it first.
// Returns 0, or FINDINSTR_ERR_INVALID_PANEL for a panel without record.
int FindInstr_Destroy(QDialog *panel);
// Scans with the search field's text under the wait cursor. Returns the
// scan's status, or FINDINSTR_ERR_INVALID_PANEL.
int FindInstr_Scan(QDialog *panel);
// Copies the last scan's pattern (512 bytes) and the chosen resource (256
// bytes, empty when no free row is chosen); a null output is skipped.
// Returns 0 or FINDINSTR_ERR_INVALID_PANEL.
int FindInstr_GetSelection(QDialog *panel, char *pattern, char *resource);
// Read and write FINDINSTR_ATTR_SHOW_UNAVAILABLE (0 or 1); a new value takes
// effect at the next scan. Return 0, FINDINSTR_ERR_INVALID_ATTRIBUTE,
// FINDINSTR_ERR_INVALID_ATTRIBUTE_VALUE or FINDINSTR_ERR_INVALID_PANEL.
int FindInstr_GetAttribute(QDialog *panel, int attribute, int *value);
int FindInstr_SetAttribute(QDialog *panel, int attribute, int value);

// The dialog's record, or null when `panel` is not an open Find Instrument dialog.
FindInstrDialog *FindInstr_Record(QDialog *panel);
// A short English text for a status of the component.
QString FindInstr_ErrorString(int status);

// Handlers of the dialog's own controls, called by its widgets; public so the
// event rules are plain to see. The search field: Enter scans once (key press,
// then the commit it leads to does nothing); a commit (a picked drop-down
// entry, focus leaving an edited field) scans and stamps last_commit_scan.
int on_pattern_event(QDialog *panel, QWidget *control, int event, FindInstrDialog *data,
                     int eventData1, int eventData2);
// Scan button and F5: scans unless a commit scan was less than 0.2 s ago.
int on_scan_button(QDialog *panel, QWidget *control, int event, FindInstrDialog *data,
                   int eventData1, int eventData2);
// The result list: a click or a change of the active row follows it with the
// Resource String box and OK; a commit (double-click, Enter) of a free row
// acts as OK.
int on_result_list_event(QDialog *panel, QWidget *control, int event, FindInstrDialog *data,
                         int eventData1, int eventData2);

// The resource scan (what the dialog's Scan runs). Each returns a status.
// Empties the list, opens its own resource manager session, remembers the
// pattern, lists every match (LAN instruments probed together first), chooses
// the first free row, fits the columns.
// Failures of VISA after the pattern was remembered show the "Find
// Instrument - Error" box; no match and a malformed expression show nothing.
int scan_resources(QDialog *panel);
// A probe made before the resource is listed: LAN instruments are probed
// all at once, so that those that do not answer cost one open time-out
// together instead of one each.
struct ResourceProbe {
    bool done = false;  // false: list_resource opens the probe itself
    ViStatus status = VI_SUCCESS;
    ViSession session = VI_NULL;  // open when status is a success; list_resource closes it
};

// Probes one resource (or takes the probe made ahead) and appends its row
// when its kind is listed (to the scan's pending rows; the scan adds them to
// the list when its loop ends, so the view takes one insertion, not one per
// row).
int list_resource(ViSession rm, FindInstrDialog &dialog, const char *name,
                  const ResourceProbe *probed = nullptr);
// Makes the first free row the chosen one (Resource String box, OK enabled).
int select_first_available(FindInstrDialog &dialog);
// Moves `pattern` to the top of the history and of the drop-down list. An
// empty pattern is not remembered: the history ends at its first empty slot,
// so it would hide every older pattern at the next start.
int remember_search_pattern(FindInstrDialog &dialog, const char *pattern);
// Loads the icons of every kind; a file that cannot be loaded is skipped.
int load_kind_images(FindInstrDialog &dialog);
void release_kind_images(FindInstrDialog &dialog);

}  // namespace parlanto
