// The resource scan behind the Find Instrument dialog: one resource manager
// session per scan, a probe of every match, and the search history.
#include <malloc.h>
#include <strings.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FindInstr.h"
#include "UiServices.h"
#include "VisaLibrary.h"

namespace parlanto {

namespace {

const QString kScanErrorTitle = QStringLiteral("Find Instrument - Error");

QString latin1(const char *text, size_t size) {
    return QString::fromLatin1(text, qsizetype(strnlen(text, size)));
}

// Widths kept per distinct text: a rescan lists the same names again, so
// they are kept; but once they outnumber the rows of the scan before by far
// (a dialog left open through scans of changing resources), they are
// measured afresh.
constexpr qsizetype kKeptWidthsPerRow = 4;

// Starts the width bookkeeping of a scan. Widths measured before are reused
// while the list's font is the same.
void startWidths(FindInstrDialog &d, uint32_t previousRows) {
    const QFont font = d.list_ctrl->font();
    if (font != d.width_font ||
        d.text_widths.size() > kKeptWidthsPerRow * (qsizetype(previousRows) + 256)) {
        d.width_font = font;
        d.text_widths.clear();
    }
    for (int c = 0; c < FindInstrResults::ColumnCount; ++c) {
        for (int icon = 0; icon < 2; ++icon) {
            d.widest_text[c][icon] = 0;
            d.widest_row[c][icon] = -1;
        }
    }
}

// The width of a text of the list in the list's font, measured (as shown)
// once per distinct text.
qreal textWidth(FindInstrDialog &d, std::string_view bytes) {
    const QByteArray key = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    if (auto it = d.text_widths.constFind(key); it != d.text_widths.cend())
        return it.value();
    const qreal width =
        QFontMetricsF(d.width_font).horizontalAdvance(FindInstrResults::displayText(bytes));
    // The key is copied: the raw bytes belong to the scan's buffers.
    d.text_widths.insert(QByteArray(bytes.data(), qsizetype(bytes.size())), width);
    return width;
}

// Notes one cell of row `index` for fitting its column to every row.
void noteCellWidth(FindInstrDialog &d, int column, std::string_view bytes, bool icon, int index) {
    const qreal width = textWidth(d, bytes);
    int &row = d.widest_row[column][icon ? 1 : 0];
    qreal &widest = d.widest_text[column][icon ? 1 : 0];
    if (row < 0 || width > widest) {
        widest = width;
        row = index;
    }
}

// Fits `column` to every row: the cell with the widest text (with and
// without an icon) needs the most room, so only those cells are asked for
// their size; the header's label counts too, as for a fit to the contents.
void fitColumn(FindInstrDialog &d, int column) {
    QTreeView *list = d.list_ctrl;
    int width = list->header()->isHidden() ? 0 : list->header()->sectionSizeHint(column);
    for (int icon = 0; icon < 2; ++icon) {
        const int row = d.widest_row[column][icon];
        if (row < 0)
            continue;
        const QModelIndex index = d.results->index(row, column);
        width = std::max(width, list->sizeHintForIndex(index).width());
    }
    // An unchanged width would still make the view draw the column again.
    if (list->columnWidth(column) != width)
        list->setColumnWidth(column, width);
}

// The VISA description of `status` (asked of `session`), or our own text
// when the library cannot describe it.
QString describe(VisaLibrary &visa, ViSession session, ViStatus status) {
    char text[VI_FIND_BUFLEN] = {};
    if (visa.viStatusDesc(session, status, text) < 0 || text[0] == '\0')
        std::snprintf(text, sizeof text, "Unknown VISA error 0x%08X", unsigned(status));
    text[sizeof text - 1] = '\0';
    return latin1(text, sizeof text);
}

// Each scan opens a resource manager, and the library builds its list of
// every resource for it: megabytes on a machine with thousands of resources,
// freed when the scan ends. Blocks that large move the C library's
// thresholds, and it keeps what was freed instead of giving it back: every
// large rescan left the process megabytes bigger until the thresholds
// settled. What the scan freed goes back to the system.
void releaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void showScanError(FindInstrDialog &d, ViSession session, ViStatus status) {
    const QString text = describe(*d.visa, session, status);
    d.ui->setWaitCursor(false);
    d.ui->messageBox(kScanErrorTitle, text);
}

// The index in the result list's image list of the icon for a row of
// `kind`: the free icon for a free resource when there is one, else the busy
// icon, else none (-1).
int rowImage(const FindInstrDialog &d, uint32_t kind, bool busy) {
    const KindImages &images = d.images[kind];
    if (!busy && images.free_index >= 0)
        return images.free_index;
    return images.busy_index;
}

int findKind(const FindInstrDialog &d, ViUInt16 type, const char *resourceClass) {
    for (uint32_t k = 0; k < d.kind_count; ++k) {
        const ResourceKind &kind = d.kinds[k];
        if ((kind.interface_type == 0 || kind.interface_type == type) && kind.resource_class &&
            std::strcmp(kind.resource_class, resourceClass) == 0)
            return int(k);
    }
    return -1;
}

QIcon loadIcon(const FindInstrDialog &d, const char *file) {
    if (!file || file[0] == '\0')
        return {};
    const QString path = QDir(d.icon_folder).filePath(QString::fromLocal8Bit(file));
    QPixmap pixmap;
    if (!pixmap.load(path))
        return {};
    return QIcon(pixmap);
}

// The names a scan found, in the library's order, in one buffer.
class FoundNames {
public:
    void reserve(uint32_t count) { m_ends.reserve(count); }
    void add(const char *name) {
        m_text.append(name, strnlen(name, VI_FIND_BUFLEN - 1));
        m_text.push_back('\0');
        m_ends.push_back(m_text.size());
    }
    size_t size() const { return m_ends.size(); }
    const char *at(size_t i) const { return m_text.data() + (i == 0 ? 0 : m_ends[i - 1]); }

private:
    std::string m_text;
    std::vector<size_t> m_ends;
};

// A LAN instrument may take the whole open time-out to answer, or not answer
// at all: probed one after the other, forty switched-off instruments would
// hold the scan for forty time-outs. LAN names (VISA names begin with their
// interface) are probed all at once instead, so the scan waits for one.
bool probedAhead(const char *name) {
    return strncasecmp(name, "TCPIP", 5) == 0;
}

// At most this many probes run at once; more LAN instruments wait in turn.
constexpr size_t kProbeThreads = 64;

// The probes of the LAN names among `names`, each opened as list_resource
// opens it, on threads of their own; indexed like `names`. VISA libraries
// are thread-safe, and the binding has bound its library before (the scan's
// viOpenDefaultRM), so the threads only read it.
std::vector<ResourceProbe> probeAhead(VisaLibrary &visa, ViSession rm, const FoundNames &names) {
    std::vector<ResourceProbe> probes(names.size());
    std::vector<size_t> lan;
    for (size_t i = 0; i < names.size(); ++i) {
        if (probedAhead(names.at(i)))
            lan.push_back(i);
    }
    if (lan.empty())
        return probes;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < lan.size(); k = next++) {
            ResourceProbe &probe = probes[lan[k]];
            ViSession vi = VI_NULL;
            probe.status = visa.viOpen(rm, names.at(lan[k]), VI_LOAD_CONFIG, 0, &vi);
            probe.session = probe.status >= VI_SUCCESS ? vi : VI_NULL;
            probe.done = true;
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min(lan.size(), kProbeThreads);
    threads.reserve(count);
    for (size_t t = 0; t < count; ++t)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();
    return probes;
}

}  // namespace

int remember_search_pattern(FindInstrDialog &d, const char *pattern) {
    // An empty pattern would end the history at slot 0 and lose the rest at
    // the next start; it is scanned but not remembered.
    if (!pattern || pattern[0] == '\0' || !d.history)
        return 0;
    QComboBox *combo = d.pattern_ctrl;
    const QString text = latin1(pattern, kFindInstrPatternSize - 1);
    const uint32_t n = uint32_t(d.history->count());
    const int found = d.history->find(pattern);
    // Already the newest: the list stays as it is (a rescan draws no field).
    if (combo && !(found == 0 && combo->currentIndex() == 0 && combo->currentText() == text)) {
        const QSignalBlocker quiet(combo);
        if (found >= 0)
            combo->removeItem(found);
        else if (n == d.history_slots)
            combo->removeItem(int(d.history_slots) - 1);
        combo->insertItem(0, text);
        // Removing the current entry rewrites the field; it shows the pattern.
        combo->setCurrentIndex(0);
    }
    // The slots follow the drop-down: the same rule, newest first.
    d.history->remember(pattern);
    return 0;
}

int load_kind_images(FindInstrDialog &d) {
    for (KindImages &images : d.images)
        images = KindImages{};
    for (uint32_t k = 0; k < d.kind_count && k < d.images.size(); ++k) {
        KindImages &images = d.images[k];
        images.free_bitmap = loadIcon(d, d.kinds[k].icon_free);
        if (!images.free_bitmap.isNull()) {
            images.free_index = int(d.image_list.size());
            d.image_list.append(images.free_bitmap);
        }
        images.busy_bitmap = loadIcon(d, d.kinds[k].icon_busy);
        if (!images.busy_bitmap.isNull()) {
            images.busy_index = int(d.image_list.size());
            d.image_list.append(images.busy_bitmap);
        }
    }
    return 0;
}

void release_kind_images(FindInstrDialog &d) {
    for (KindImages &images : d.images)
        images = KindImages{};
    d.image_list.clear();
}

int list_resource(ViSession rm, FindInstrDialog &d, const char *name, const ResourceProbe *probed) {
    VisaLibrary &visa = *d.visa;
    ViSession probe = VI_NULL;
    // The probe: no lock, no waiting (or the one made ahead).
    bool opened = false;
    if (probed && probed->done) {
        probe = probed->session;
        opened = probed->status >= VI_SUCCESS;
    } else {
        opened = visa.viOpen(rm, name, VI_LOAD_CONFIG, 0, &probe) >= VI_SUCCESS;
    }
    if (!opened)
        probe = VI_NULL;

    ViUInt16 type = 0;
    ViUInt16 number = 0;
    char resourceClass[VI_FIND_BUFLEN] = {};
    char fullName[VI_FIND_BUFLEN] = {};
    char alias[VI_FIND_BUFLEN] = {};
    ViStatus status = visa.viParseRsrcEx(rm, name, &type, &number, resourceClass, fullName, alias);
    if (status < VI_SUCCESS) {
        if (opened)
            visa.viClose(probe);
        return status;
    }

    char interfaceText[VI_FIND_BUFLEN] = {};
    bool busy = !opened;
    if (opened) {
        if (visa.viGetAttribute(probe, VI_ATTR_INTF_INST_NAME, interfaceText) < VI_SUCCESS)
            interfaceText[0] = '\0';
        // The widest lock state a library might write; only the low values matter.
        ViAccessMode lockState = VI_NO_LOCK;
        if (visa.viGetAttribute(probe, VI_ATTR_RSRC_LOCK_STATE, &lockState) >= VI_SUCCESS)
            busy = lockState == VI_EXCLUSIVE_LOCK || lockState == VI_SHARED_LOCK;
    }
    interfaceText[sizeof interfaceText - 1] = '\0';
    if (interfaceText[0] == '\0')
        std::memcpy(interfaceText, fullName, sizeof interfaceText);

    const int kind = findKind(d, type, resourceClass);
    if (kind >= 0 && (!busy || d.show_unavailable != 0)) {
        const auto bytes = [](const char *text, size_t size) {
            return std::string_view(text, strnlen(text, size));
        };
        const int image = rowImage(d, uint32_t(kind), busy);
        FindInstrResults::Batch &rows = d.pending_rows;
        const int index = rows.append(bytes(fullName, sizeof fullName), bytes(alias, sizeof alias),
                                      bytes(interfaceText, sizeof interfaceText), busy, image);
        noteCellWidth(d, d.resource_column, rows.text(index, d.resource_column), image >= 0, index);
        noteCellWidth(d, d.alias_column, rows.text(index, d.alias_column), false, index);
        noteCellWidth(d, d.interface_column, rows.text(index, d.interface_column), false, index);
        ++d.listed_count;
    }
    status = VI_SUCCESS;
    if (opened)
        status = visa.viClose(probe);
    return status < VI_SUCCESS ? VI_SUCCESS : status;
}

int select_first_available(FindInstrDialog &d) {
    d.selected[0] = '\0';
    const int rows = std::min(int(d.listed_count), d.results->count());
    int free = -1;
    for (int i = 0; i < rows && free < 0; ++i) {
        if (!d.results->busy(i))
            free = i;
    }
    if (free >= 0) {
        const std::string_view name = d.results->text(free, FindInstrResults::ResourceColumn);
        const size_t n = std::min(name.size(), sizeof d.selected - 1);
        std::memcpy(d.selected, name.data(), n);
        d.selected[n] = '\0';
        d.resource_ctrl->setText(FindInstrResults::displayText(std::string_view(d.selected)));
        d.list_ctrl->setCurrentIndex(d.results->index(free, FindInstrResults::ResourceColumn));
        d.ok_ctrl->setEnabled(true);
    } else {
        d.resource_ctrl->clear();
    }
    return 0;
}

int scan_resources(QDialog *panel) {
    FindInstrDialog *dp = FindInstr_Record(panel);
    if (!dp)
        return FINDINSTR_ERR_INVALID_PANEL;
    FindInstrDialog &d = *dp;
    VisaLibrary &visa = *d.visa;

    const uint32_t previousRows = d.listed_count;
    d.listed_count = 0;
    // What OK would take goes with the rows it came from.
    d.selected[0] = '\0';
    d.ok_ctrl->setEnabled(false);
    d.pending_rows.release();
    d.results->clear();
    startWidths(d, previousRows);
    // The user sees the empty list (and the dimmed OK) while a long scan runs.
    if (panel->isVisible()) {
        // One drawing pass: repainting one widget draws everything dirty.
        d.ok_ctrl->update();
        d.list_ctrl->viewport()->repaint();
    }
    d.resource_ctrl->clear();
    // The scan reads the field: leaving it afterwards is no new commit.
    d.pattern_edited = false;
    const QByteArray typed =
        d.pattern_ctrl->currentText().left(kFindInstrPatternSize - 1).toLatin1();
    std::memcpy(d.pattern, typed.constData(), size_t(typed.size()));
    d.pattern[typed.size()] = '\0';

    ViSession rm = VI_NULL;
    ViStatus status = visa.viOpenDefaultRM(&rm);
    if (status < VI_SUCCESS) {
        showScanError(d, VI_NULL, status);
        return 0;
    }
    status = remember_search_pattern(d, d.pattern);
    if (status < 0) {
        visa.viClose(rm);
        return status;
    }

    ViFindList found = VI_NULL;
    char name[VI_FIND_BUFLEN] = {};
    d.found_count = 0;
    ViUInt32 count = 0;
    status = visa.viFindRsrc(rm, d.pattern, &found, &count, name);
    if (status < VI_SUCCESS) {
        // No match, or a malformed expression: an empty list and no message.
        d.found_count = 0;
        visa.viClose(rm);
        d.ui->setWaitCursor(false);
        return 0;
    }
    d.found_count = count;

    d.pending_rows.reserve(d.found_count);
    // Every name first, so that the LAN ones can be probed together; a
    // failing viFindNext ends the list there, after the names before it.
    FoundNames names;
    names.reserve(d.found_count);
    if (d.found_count != 0)
        names.add(name);
    for (uint32_t i = 1; i < d.found_count && status >= VI_SUCCESS; ++i) {
        status = visa.viFindNext(found, name);
        if (status >= VI_SUCCESS)
            names.add(name);
    }
    const ViStatus findStatus = status;
    std::vector<ResourceProbe> probes = probeAhead(visa, rm, names);
    status = VI_SUCCESS;
    size_t listed = 0;
    for (; listed < names.size() && status >= VI_SUCCESS; ++listed)
        status = list_resource(rm, d, names.at(listed), &probes[listed]);
    // Probes made ahead for names a failure kept from their rows.
    for (size_t i = listed; i < probes.size(); ++i) {
        if (probes[i].session != VI_NULL)
            visa.viClose(probes[i].session);
    }
    if (status >= VI_SUCCESS)
        status = findStatus;
    // The rows listed so far, whether the loop ended or failed.
    d.results->add(d.pending_rows);
    if (status < VI_SUCCESS) {
        const QString text = describe(visa, rm, status);
        visa.viClose(found);
        visa.viClose(rm);
        d.ui->setWaitCursor(false);
        d.ui->messageBox(kScanErrorTitle, text);
        return 0;
    }

    status = select_first_available(d);
    if (status >= 0) {
        const QSignalBlocker quiet(d.list_ctrl);
        d.list_ctrl->setFocus();
    }
    if (status >= 0) {
        fitColumn(d, d.interface_column);
        fitColumn(d, d.alias_column);
        fitColumn(d, d.resource_column);
    }
    // Rows and columns laid out now: left to the view's timers, the layout
    // would come after the first drawing and make the list draw again.
    d.list_ctrl->doItemsLayout();
    visa.viClose(found);
    visa.viClose(rm);
    releaseFreedMemory();
    return status;
}

}  // namespace parlanto
