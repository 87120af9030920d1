// The resource scan behind the Find Instrument dialog: one resource manager
// session per scan, a probe of every match, and the search history.
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>

#include "FindInstr.h"
#include "UiServices.h"
#include "VisaLibrary.h"

namespace parlanto {

namespace {

const QString kScanErrorTitle = QStringLiteral("Find Instrument - Error");

QString latin1(const char *text, size_t size) {
    return QString::fromLatin1(text, qsizetype(strnlen(text, size)));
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

void showScanError(FindInstrDialog &d, ViSession session, ViStatus status) {
    const QString text = describe(*d.visa, session, status);
    d.ui->setWaitCursor(false);
    d.ui->messageBox(kScanErrorTitle, text);
}

// The result list's image for a row of `kind`: the free icon for a free
// resource when there is one, else the busy icon, else none.
QIcon rowImage(const FindInstrDialog &d, uint32_t kind, bool busy) {
    const KindImages &images = d.images[kind];
    int index = -1;
    if (!busy && images.free_index >= 0)
        index = images.free_index;
    else if (images.busy_index >= 0)
        index = images.busy_index;
    return index >= 0 ? d.image_list.value(index) : QIcon();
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
    if (combo) {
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

int list_resource(ViSession rm, FindInstrDialog &d, const char *name) {
    VisaLibrary &visa = *d.visa;
    ViSession probe = VI_NULL;
    // The probe: no lock, no waiting.
    const bool opened = visa.viOpen(rm, name, VI_LOAD_CONFIG, 0, &probe) >= VI_SUCCESS;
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
        // Filled before it is appended: one insertion for the view, not five changes.
        auto *row = new QTreeWidgetItem;
        row->setText(d.resource_column, latin1(fullName, sizeof fullName));
        row->setData(d.resource_column, Qt::UserRole, busy ? 1 : 0);
        row->setIcon(d.resource_column, rowImage(d, uint32_t(kind), busy));
        row->setText(d.alias_column, latin1(alias, sizeof alias));
        row->setText(d.interface_column, latin1(interfaceText, sizeof interfaceText));
        d.list_ctrl->addTopLevelItem(row);
        ++d.listed_count;
    }
    status = VI_SUCCESS;
    if (opened)
        status = visa.viClose(probe);
    return status < VI_SUCCESS ? VI_SUCCESS : status;
}

int select_first_available(FindInstrDialog &d) {
    d.selected[0] = '\0';
    QTreeWidgetItem *free = nullptr;
    for (uint32_t i = 0; i < d.listed_count; ++i) {
        QTreeWidgetItem *row = d.list_ctrl->topLevelItem(int(i));
        if (row && row->data(d.resource_column, Qt::UserRole).toInt() == 0) {
            free = row;
            break;
        }
    }
    if (free) {
        const QByteArray name = free->text(d.resource_column).toLatin1();
        const size_t n = std::min<size_t>(size_t(name.size()), sizeof d.selected - 1);
        std::memcpy(d.selected, name.constData(), n);
        d.selected[n] = '\0';
        d.resource_ctrl->setText(latin1(d.selected, sizeof d.selected));
        {
            const QSignalBlocker quiet(d.list_ctrl);
            d.list_ctrl->setCurrentItem(free);
        }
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

    d.listed_count = 0;
    // What OK would take goes with the rows it came from.
    d.selected[0] = '\0';
    d.ok_ctrl->setEnabled(false);
    {
        const QSignalBlocker quiet(d.list_ctrl);
        d.list_ctrl->clear();
    }
    // The user sees the empty list while a long scan runs.
    if (panel->isVisible())
        panel->repaint();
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

    {
        const QSignalBlocker quiet(d.list_ctrl);
        if (d.found_count != 0)
            status = list_resource(rm, d, name);
        for (uint32_t i = 1; i < d.found_count && status >= VI_SUCCESS; ++i) {
            status = visa.viFindNext(found, name);
            if (status >= VI_SUCCESS)
                status = list_resource(rm, d, name);
        }
    }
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
        d.list_ctrl->resizeColumnToContents(d.interface_column);
        d.list_ctrl->resizeColumnToContents(d.alias_column);
        d.list_ctrl->resizeColumnToContents(d.resource_column);
    }
    visa.viClose(found);
    visa.viClose(rm);
    return status;
}

}  // namespace parlanto
