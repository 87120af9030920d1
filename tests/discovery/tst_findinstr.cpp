// The Find Instrument component against the bundled runtime and the sim
// definitions of tests/data/discovery.yaml: what a scan lists, the search
// history, the dialog's layout and events, and the bad-input cases.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <cstring>
#include <memory>

#include "FindInstr.h"
#include "FindInstrPopup.h"
#include "RecordingUiServices.h"
#include "VisaLibrary.h"

using namespace parlanto;

namespace {

// Tests the Find Instrument dialog through its public functions and through its record, which
// exposes the controls and counters. Before each test init() builds a hidden dialog on a fresh
// library, history and UI recorder; a test then scans with a pattern or plays mouse and keyboard,
// and compares rows, choice and history. Time comes from a settable clock, and scans are counted
// by the wait cursor. A test that needs another library, history or icon folder calls cleanup(),
// changes the member and calls create() again, because the dialog takes these at creation.
constexpr int kSlots = SearchHistory::kSlots;

const QString kScanErrorTitle = QStringLiteral("Find Instrument - Error");

// What a row shows: resource, alias, interface, value and icon file.
struct Row {
    QString resource, alias, interface;
    // 0 for a free instrument and 1 for a busy one, as stored under Qt::UserRole in the first
    // column.
    int value;
    // The base name without folder and extension, empty if the row shows no known icon.
    QString icon;
    bool operator==(const Row &) const = default;
};

// QCOMPARE uses this overload to print rows that differ. It frees the text with delete[], which is
// why the result has to come from qstrdup.
char *toString(const Row &r) {
    return qstrdup(qPrintable(QStringLiteral("{%1 | %2 | %3 | %4 | %5}")
                                  .arg(r.resource, r.alias, r.interface)
                                  .arg(r.value)
                                  .arg(r.icon)));
}

// The rows in the order a scan for "?*" lists them. Other tests rely on the positions: 0, 2 and 3
// are the busy GPIB instruments, 4 to 6 the serial port and the USB ones, 7 and 8 the LAN ones. A
// row added here shifts those slices and the count of 9 used further down.
const QList<Row> kEverything = {
    {"GPIB0::7::INSTR", "", "GPIB0 (simulated)", 1, "GPIBwt"},
    {"GPIB0::3::INSTR", "dmm", "GPIB0 (bench rack)", 0, "GPIB"},
    {"GPIB0::9::INSTR", "", "GPIB0 (simulated)", 1, "GPIBwt"},
    // The probe cannot open it: busy, and the interface text is the name.
    {"GPIB0::15::INSTR", "", "GPIB0::15::INSTR", 1, "GPIBwt"},
    {"ASRL1::INSTR", "psu", "COM1 (simulated RS-232 port)", 0, "ASRL"},
    {"USB0::0x1111::0x2222::SN1::0::INSTR", "", "USB0 (simulated)", 0, "USB"},
    {"USB0::0x1111::0x3333::NOIFN::INSTR", "", "USB0::0x1111::0x3333::NOIFN::INSTR", 0, "USB"},
    // LAN instruments and sockets, each kind with its own icon.
    {"TCPIP0::192.168.1.50::inst0::INSTR", "", "TCPIP0 (simulated)", 0, "TCPIP"},
    {"TCPIP0::192.168.1.51::5025::SOCKET", "", "TCPIP0 (simulated)", 0, "SOCKET"},
};

// Fills the slots from the newest pattern to the oldest. Callers keep to at most kSlots patterns,
// each short enough for a slot with its terminator. A dialog that is already open does not take
// the change into its drop-down, so tests call this before create().
void setHistory(SearchHistory &h, const QStringList &patterns) {
    h.reset();
    for (int i = 0; i < patterns.size(); ++i)
        std::strcpy(h.slot(i), patterns[i].toLatin1().constData());
}

// The slots in use, newest first. count() marks where the history ends, so an empty slot ends the
// list.
QStringList historyOf(const SearchHistory &h) {
    QStringList out;
    for (int i = 0; i < h.count(); ++i)
        out << QString::fromLatin1(h.slot(i));
    return out;
}

// An icon file as the list shows it (a pixmap's pixel format).
QImage iconImage(const QString &folder, const char *name) {
    // A file that is not there gives a null image, which cannot equal the picture of a row that
    // has one.
    return QPixmap(QStringLiteral("%1/Icons/%2.png").arg(folder, QLatin1String(name))).toImage();
}

// Definitions (and an alias file) in force while it lives: the runtime
// loads them at the next scan; the test's own come back afterwards.
class SimDefinitions {
public:
    // The first argument is the YAML that goes below "resources:", so its entries are indented by
    // two spaces and refer to device d, the one defined here. Without an alias text the alias
    // variable stays as it was.
    explicit SimDefinitions(const QByteArray &resources, const QByteArray &aliases = {}) {
        writeFile(QStringLiteral("sim.yaml"),
                  "spec: \"1.1\"\ndevices:\n  d:\n    dialogues: []\nresources:\n" + resources);
        qputenv("PARLANTO_VISA_SIM", m_dir.filePath(QStringLiteral("sim.yaml")).toLocal8Bit());
        if (!aliases.isEmpty()) {
            writeFile(QStringLiteral("aliases.conf"), aliases);
            qputenv("PARLANTO_VISA_ALIASES",
                    m_dir.filePath(QStringLiteral("aliases.conf")).toLocal8Bit());
        }
    }
    // Puts back the values read at construction. It runs on an early return from a failed check as
    // well, so the definitions do not leak into the next test.
    ~SimDefinitions() {
        qputenv("PARLANTO_VISA_SIM", m_sim);
        qputenv("PARLANTO_VISA_ALIASES", m_aliases);
    }
    SimDefinitions(const SimDefinitions &) = delete;
    SimDefinitions &operator=(const SimDefinitions &) = delete;

private:
    // A QVERIFY would merely return from this helper and let the test scan the wrong definitions,
    // so a failed write ends the process.
    void writeFile(const QString &name, const QByteArray &text) {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
    QTemporaryDir m_dir;
    // Both member initialisers run before the constructor's body, so they read the variables while
    // these still hold the test's own values.
    QByteArray m_sim = qgetenv("PARLANTO_VISA_SIM");
    QByteArray m_aliases = qgetenv("PARLANTO_VISA_ALIASES");
};

// The process's resident memory in bytes.
qint64 residentBytes() {
    // The second field of statm is the number of resident pages, turned into bytes at 4096 a page.
    // The result is -1 if the file cannot be opened or has no second field.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : -1;
}

// numbered("P", 3) gives P1, P2, P3. The history tests read P1 as the newest pattern.
QStringList numbered(const char *stem, int n) {
    QStringList out;
    for (int i = 1; i <= n; ++i)
        out << QStringLiteral("%1%2").arg(QLatin1String(stem)).arg(i);
    return out;
}

}  // namespace

class TestFindInstr : public QObject {
    Q_OBJECT

    test::RecordingUiServices m_ui;
    // Replaced by tests only between cleanup() and create(), so no dialog is open on a library
    // that goes away.
    std::unique_ptr<VisaLibrary> m_visa;
    SearchHistory m_history;
    // The widget is deleted through the event loop or by the popup, so a QPointer is used: it
    // turns null by itself and cleanup() can still ask about it.
    QPointer<QDialog> m_panel;
    // The dialog's record, looked up from m_panel and not owned here. It must not be used once the
    // dialog has been destroyed.
    FindInstrDialog *m_d = nullptr;
    QString m_iconFolder = QStringLiteral(PARLANTO_DATA_DIR);
    // The clock the dialog sees, in seconds. The services hold a lambda that reads this member at
    // each call, so a test moves time by assigning to it.
    double m_now = 1000.0;
    int m_ok = 0, m_cancel = 0, m_help = 0;
    // Read by create() alone; a change has no effect on a dialog that already exists.
    bool m_withHelp = true;

    // Builds a dialog from the current members and stores its panel and record, also after a
    // failure, so callers compare the returned status with 0 before they use m_d. The dialog
    // starts hidden and does not scan.
    int create() {
        const FindInstrServices services{*m_visa, m_ui, m_iconFolder, [this] { return m_now; }};
        // Makes a callback that counts commit events in the given member and ignores other events.
        // It captures the counter by reference, so it has to be a member that outlives the dialog.
        // It does nothing else, so OK and Cancel leave the dialog open in these tests.
        auto count = [](int &counter) {
            return [&counter](QDialog *, QWidget *, int event, FindInstrDialog *, int, int) {
                if (event == FINDINSTR_EVENT_COMMIT)
                    ++counter;
                return 0;
            };
        };
        QDialog *panel = nullptr;
        // The three callbacks go in as Help, Cancel, OK. An empty Help callback is what makes the
        // dialog hide its Help button.
        const int status =
            FindInstr_Create(services, nullptr, &m_history, kProgramKinds, kProgramKindCount,
                             m_withHelp ? FindInstrCallback(count(m_help)) : FindInstrCallback(),
                             count(m_cancel), count(m_ok), &panel);
        m_panel = panel;
        m_d = FindInstr_Record(m_panel);
        return status;
    }

    // Focus changes and key events need an active window, so tests with user input call this
    // first. Scans through scanWith() work on the hidden dialog too.
    void showActive() {
        m_panel->show();
        m_panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_panel));
    }

    QTreeView *list() const { return m_d->list_ctrl; }
    int rowCount() const { return list()->model()->rowCount(); }
    QModelIndex index(int row, int column = 0) const { return list()->model()->index(row, column); }
    QString cell(int row, int column) const { return index(row, column).data().toString(); }
    QIcon rowIcon(int row) const { return index(row).data(Qt::DecorationRole).value<QIcon>(); }
    QLineEdit *field() const { return m_d->pattern_ctrl->lineEdit(); }
    // A scan switches the wait cursor on once, so the number of true entries is the number of
    // scans. A scan that fails with a message records an extra false, which does not disturb this
    // count.
    int scans() const { return int(m_ui.waitCursorChanges.count(true)); }

    // Reads the list back through the model. Nothing in a row names its icon, so the picture is
    // compared pixel by pixel with the icon files, and two kinds with the same picture could not
    // be told apart.
    QList<Row> rows() const {
        QList<Row> out;
        for (int i = 0; i < rowCount(); ++i) {
            QString icon;
            const QImage image = rowIcon(i).pixmap(16, 16).toImage();
            for (const char *name : {"GPIB", "GPIBwt", "ASRL", "ASRLwt", "USB", "USBwt", "TCPIP",
                                     "TCPIPwt", "SOCKET", "SOCKETwt"}) {
                if (!image.isNull() && image == iconImage(m_iconFolder, name))
                    icon = QLatin1String(name);
            }
            out << Row{cell(i, 0), cell(i, 1), cell(i, 2), index(i).data(Qt::UserRole).toInt(),
                       icon};
        }
        return out;
    }

    // Sets the field in code, which is no commit, and then scans directly, so neither the commit
    // path nor the quiet time of the Scan button has a part in it. Callers check for at least 0
    // when rows are expected; a scan that lists nothing or ends in an error box gives exactly 0.
    int scanWith(const QString &pattern) {
        m_d->pattern_ctrl->setEditText(pattern);
        return FindInstr_Scan(m_panel);
    }

    QStringList dropDown() const {
        QStringList out;
        for (int i = 0; i < m_d->pattern_ctrl->count(); ++i)
            out << m_d->pattern_ctrl->itemText(i);
        return out;
    }

    // The record, the Resource String box and OK have to agree. The current row is left out on
    // purpose: a busy row can be the current one without being a choice.
    void expectNoChoice() {
        QCOMPARE(m_d->selected[0], '\0');
        QVERIFY(m_d->resource_ctrl->text().isEmpty());
        QVERIFY(!m_d->ok_ctrl->isEnabled());
    }

    // Adds to the three places of expectNoChoice() the current row of the list, which has to be
    // the row of the chosen resource.
    void expectChoice(const QString &resource) {
        QCOMPARE(QString::fromLatin1(m_d->selected), resource);
        QCOMPARE(m_d->resource_ctrl->text(), resource);
        QVERIFY(m_d->ok_ctrl->isEnabled());
        QVERIFY(list()->currentIndex().isValid());
        QCOMPARE(cell(list()->currentIndex().row(), 0), resource);
    }

    // A double-click arrives as an ordinary click followed by the double-click event, so the row
    // is current before it is committed. The row has to lie in the visible part of the list,
    // because the click goes to its place in the viewport.
    void clickRow(int row, bool twice = false) {
        const QRect rect = list()->visualRect(index(row));
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rect.center());
        if (twice)
            QTest::mouseDClick(list()->viewport(), Qt::LeftButton, {}, rect.center());
    }

private slots:
    // Resets every member a test may have changed. The history starts with the single pattern
    // "?*", which is why many expected histories end with it.
    void init() {
        m_ui = test::RecordingUiServices();
        m_visa = std::make_unique<VisaLibrary>();
        QVERIFY2(m_visa->load(), m_visa->lastError().c_str());
        setHistory(m_history, {QStringLiteral("?*")});
        m_iconFolder = QStringLiteral(PARLANTO_DATA_DIR);
        m_now = 1000.0;
        m_ok = m_cancel = m_help = 0;
        m_withHelp = true;
        QCOMPARE(create(), 0);
        QVERIFY(m_d);
    }

    // Also called in the middle of tests to take the dialog down before a rebuild, so it has to
    // cope with a dialog that is already gone, as after the popup tests.
    void cleanup() {
        if (FindInstr_Record(m_panel))
            QCOMPARE(FindInstr_Destroy(m_panel), 0);
        // Deferred deletions are otherwise left to an event loop that may not run between two
        // tests; without this the old widget would live on beside the next dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_panel = nullptr;
        m_d = nullptr;
        // Fails a test that announced a message box which then did not come.
        QVERIFY(m_ui.verifyAllShown());
    }

    void layoutAsBuilt() {
        QCOMPARE(m_panel->windowTitle(), QStringLiteral("Find Instrument"));
        QCOMPARE(m_panel->size(), QSize(375, 355));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(m_panel->geometry().center().x() - screen.center().x(), 0);
        QVERIFY(qAbs(m_panel->geometry().center().y() - screen.center().y()) <= 1);

        struct Place {
            QWidget *control;
            int top, left, width;
        };
        const QList<Place> places = {{m_d->pattern_ctrl, 41, 20, 250},
                                     {m_d->scan_ctrl, 40, 275, 80},
                                     {list(), 91, 20, 335},
                                     {m_d->resource_ctrl, 281, 20, 335},
                                     {m_d->help_ctrl, 320, 20, 80},
                                     {m_d->cancel_ctrl, 320, 275, 80},
                                     {m_d->ok_ctrl, 320, 185, 80}};
        for (const Place &p : places) {
            QCOMPARE(p.control->y(), p.top);
            QCOMPARE(p.control->x(), p.left);
            QCOMPARE(p.control->width(), p.width);
        }
        QCOMPARE(list()->height(), 160);
        QCOMPARE(m_d->scan_ctrl->text(), QStringLiteral("Scan <F5>"));
        QCOMPARE(m_d->help_ctrl->text(), QStringLiteral("&Help"));
        QCOMPARE(m_d->cancel_ctrl->text(), QStringLiteral("&Cancel"));
        QCOMPARE(m_d->ok_ctrl->text(), QStringLiteral("&OK"));
        QStringList labels;
        // The order in which findChildren() returns labels is no part of the layout, so the texts
        // are sorted before the comparison.
        for (QLabel *l : m_panel->findChildren<QLabel *>())
            labels << l->text();
        labels.sort();
        QCOMPARE(labels, (QStringList{"Resource String", "Scan Result"}));
        QVERIFY(m_d->resource_ctrl->isReadOnly());
        QVERIFY(!m_d->ok_ctrl->isEnabled());

        QCOMPARE(list()->model()->columnCount(), 3);
        const QStringList headers = {"Resource", "Alias", "Interface"};
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(list()->model()->headerData(c, Qt::Horizontal).toString(), headers[c]);
            QCOMPARE(list()->columnWidth(c), 150);
        }
        QCOMPARE(m_d->resource_column, 0);
        QCOMPARE(m_d->alias_column, 1);
        QCOMPARE(m_d->interface_column, 2);

        QCOMPARE(field()->maxLength(), 511);
        QCOMPARE(m_d->pattern_ctrl->completer()->caseSensitivity(), Qt::CaseInsensitive);
        // The newest pattern is in the field, the history in the drop-down.
        QCOMPARE(field()->text(), QStringLiteral("?*"));
        QCOMPARE(dropDown(), QStringList{"?*"});

        // Tab order 0, 1, 2, 4, 5, 6; the Resource String box is skipped
        // (and OK, while dimmed).
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        m_d->pattern_ctrl->setFocus();
        // The scan above chose a free instrument and so enabled OK. Without it Tab would pass over
        // OK and the sixth stop would be a different control.
        QList<QWidget *> order;
        for (int i = 0; i < 6; ++i) {
            order << QApplication::focusWidget();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order, (QList<QWidget *>{m_d->pattern_ctrl, m_d->scan_ctrl, list(), m_d->help_ctrl,
                                          m_d->cancel_ctrl, m_d->ok_ctrl}));
    }

    void helpButtonOnlyWithCallback() {
        showActive();
        QVERIFY(m_d->help_ctrl->isVisible());
        QTest::keyClick(m_panel, Qt::Key_F1);
        QCOMPARE(m_help, 1);
        QTest::keyClick(m_panel, Qt::Key_H, Qt::AltModifier);
        // Alt+H animates a click on the button, and the click signal follows a moment later, so
        // the count is polled. F1 above counts at once.
        QTRY_COMPARE(m_help, 2);

        cleanup();
        m_help = 0;
        m_withHelp = false;
        QCOMPARE(create(), 0);
        showActive();
        QVERIFY(!m_d->help_ctrl->isVisible());
        QTest::keyClick(m_panel, Qt::Key_F1);
        // Gives an event that was queued by mistake the chance to arrive before the counter is
        // read.
        QCoreApplication::processEvents();
        QCOMPARE(m_help, 0);
    }

    void scanListsInstrumentsOnly_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QList<Row>>("expected");
        QTest::addColumn<QString>("chosen");
        // The chosen resource is the first free row: row 0, GPIB0::7, is busy, so the choice falls
        // on row 1, GPIB0::3.
        QTest::newRow("everything") << "?*" << kEverything << "GPIB0::3::INSTR";
        // mid(4, 3) takes rows 4 to 6: the serial port and both USB instruments.
        QTest::newRow("serial and USB")
            << "(ASRL|USB)?*" << kEverything.mid(4, 3) << "ASRL1::INSTR";
        QTest::newRow("LAN") << "TCPIP?*" << kEverything.mid(7)
                             << "TCPIP0::192.168.1.50::inst0::INSTR";
        // Every match busy: nothing chosen, OK dimmed.
        QTest::newRow("all busy") << "GPIB0::(7|9|15)::INSTR"
                                  << QList<Row>{kEverything[0], kEverything[2], kEverything[3]}
                                  << "";
        // Matches that are not instruments of a listed kind.
        QTest::newRow("interfaces only") << "(GPIB0::INTFC|USB?*RAW)" << QList<Row>{} << "";
    }
    // Compares a scan with its expected rows and then with all that follows from them: the count
    // in the record, the choice, the newest history entry and the wait cursor. The empty "chosen"
    // column stands for a scan that chooses nothing.
    void scanListsInstrumentsOnly() {
        QFETCH(QString, pattern);
        QFETCH(QList<Row>, expected);
        QFETCH(QString, chosen);
        QVERIFY(scanWith(pattern) >= 0);
        QCOMPARE(rows(), expected);
        QCOMPARE(m_d->listed_count, uint32_t(expected.size()));
        if (chosen.isEmpty())
            expectNoChoice();
        else
            expectChoice(chosen);
        QCOMPARE(historyOf(m_history).value(0), pattern);
        QVERIFY(m_ui.messages.isEmpty());
        // The wait cursor was on during the scan and is off again.
        QCOMPARE(m_ui.waitCursorChanges, (QList<bool>{true, false}));
        // The columns were fitted to what they hold.
        const QFontMetrics metrics(list()->font());
        for (const Row &r : expected) {
            // The 16 pixels are the width of the icon in front of the resource name; the interface
            // column has no icon.
            QVERIFY(list()->columnWidth(0) > metrics.horizontalAdvance(r.resource) + 16);
            QVERIFY(list()->columnWidth(2) > metrics.horizontalAdvance(r.interface));
        }
    }

    void nothingListedGivesEmptyListAndNoMessage_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("history");
        QTest::newRow("no match") << "NOTHING?*" << QStringList{"NOTHING?*", "?*"};
        QTest::newRow("open bracket") << "[" << QStringList{"[", "?*"};
        QTest::newRow("open group") << "(" << QStringList{"(", "?*"};
        QTest::newRow("lone bar") << "|" << QStringList{"|", "?*"};
        QTest::newRow("star first") << "*GPIB" << QStringList{"*GPIB", "?*"};
        // 6 characters of "GPIB?*" and 505 of filler make 511, the longest pattern the field
        // accepts.
        const QString longest = QStringLiteral("GPIB?*") + QString(505, QLatin1Char('x'));
        QTest::newRow("511 characters") << longest << QStringList{longest, "?*"};
        // The empty field is scanned (and refused by VISA) but not
        // remembered: the history would end at slot 0.
        QTest::newRow("empty") << "" << QStringList{"?*"};
    }
    void nothingListedGivesEmptyListAndNoMessage() {
        QFETCH(QString, pattern);
        QFETCH(QStringList, history);
        // Fills the list first, so the checks after the second scan show that old rows, count and
        // choice were cleared and not merely that they were never set.
        QVERIFY(scanWith("?*") >= 0);
        QCOMPARE(m_d->listed_count, 9u);
        QCOMPARE(scanWith(pattern), 0);
        QCOMPARE(rowCount(), 0);
        QCOMPARE(m_d->listed_count, 0u);
        expectNoChoice();
        QVERIFY(m_ui.messages.isEmpty());
        QCOMPARE(historyOf(m_history), history);
        QCOMPARE(dropDown(), history);
        char out[kFindInstrPatternSize];
        // Succeeds although no resource is chosen; the null third argument says that just the
        // pattern is wanted. The pattern is the scanned text, also when the history refused it.
        QCOMPARE(FindInstr_GetSelection(m_panel, out, nullptr), 0);
        QCOMPARE(QString::fromLatin1(out), pattern);
    }

    void overlongPatternIsCutAt511() {
        const QString typed(600, QLatin1Char('?'));
        showActive();
        m_d->pattern_ctrl->clearEditText();
        m_d->pattern_ctrl->setFocus();
        // 520 key presses for a field of 511: the last 9 are dropped by the field itself, before
        // the pattern is copied into a history slot.
        QTest::keyClicks(m_d->pattern_ctrl, typed.left(520));
        QCOMPARE(field()->text().size(), 511);
        QTest::keyClick(m_d->pattern_ctrl, Qt::Key_Return);
        QCOMPARE(int(strlen(m_history.slot(0))), 511);
        QCOMPARE(rowCount(), 0);
    }

    void thousandsOfMatches() {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("many.yaml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray yaml = "spec: \"1.1\"\ndevices:\n  d:\n    dialogues: []\nresources:\n";
        for (int i = 1; i <= 3000; ++i)
            yaml += "  ASRL" + QByteArray::number(i) + "::INSTR: {device: d}\n";
        file.write(yaml);
        file.close();
        const QByteArray before = qgetenv("PARLANTO_VISA_SIM");
        qputenv("PARLANTO_VISA_SIM", file.fileName().toLocal8Bit());
        // The variable is put back right after the scan and before the first check, so a failing
        // check cannot leave the definitions in force for later tests.
        const int status = scanWith("ASRL?*");
        qputenv("PARLANTO_VISA_SIM", before);
        QVERIFY(status >= 0);
        QCOMPARE(m_d->found_count, 3000u);
        QCOMPARE(m_d->listed_count, 3000u);
        QCOMPARE(rowCount(), 3000);
        expectChoice(QStringLiteral("ASRL1::INSTR"));
        // Row 2999 is the last of 3000, so this also shows that the order of the definitions was
        // kept to the end.
        QCOMPARE(cell(2999, 0), QStringLiteral("ASRL3000::INSTR"));
    }

    void aliasesThatShadowNames() {
        // "asrl1" reads like the short form of another port's name; the other
        // alias is spelled as a real resource's full name.
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("shadow.yaml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "spec: \"1.1\"\ndevices:\n  d:\n    dialogues: []\nresources:\n"
            "  GPIB0::3::INSTR: {device: d}\n"
            "  USB0::0x1111::0x2222::SN1::INSTR: {device: d}\n"
            "  ASRL2::INSTR: {device: d, parlanto: {alias: asrl1}}\n"
            "  ASRL1::INSTR: {device: d}\n");
        file.close();
        const QByteArray before = qgetenv("PARLANTO_VISA_SIM");
        qputenv("PARLANTO_VISA_SIM", file.fileName().toLocal8Bit());
        const int status = scanWith("?*");
        qputenv("PARLANTO_VISA_SIM", before);
        QVERIFY(status >= 0);
        QVERIFY(m_ui.messages.isEmpty());
        QCOMPARE(m_d->listed_count, 4u);
        const QList<Row> listed = rows();
        // The alias asrl1 and the name ASRL1 differ only in case. The two ports still have to stay
        // apart: the alias belongs to ASRL2 and the row of ASRL1 shows none.
        QCOMPARE(listed[2], (Row{"ASRL2::INSTR", "asrl1", "/dev/ttyS1 (simulated)", 0, "ASRL"}));
        QCOMPARE(listed[3], (Row{"ASRL1::INSTR", "", "/dev/ttyS0 (simulated)", 0, "ASRL"}));
        // Whatever the library makes of the full-name alias, each row is a
        // free instrument it knows and the first one is chosen.
        for (const Row &r : listed)
            QVERIFY2(QStringList({"GPIB0::3::INSTR", "USB0::0x1111::0x2222::SN1::INSTR",
                                  "ASRL2::INSTR", "ASRL1::INSTR"})
                         .contains(r.resource),
                     qPrintable(r.resource));
        expectChoice(listed[0].resource);
    }

    void busyResourcesHiddenOnRequest() {
        int value = -1;
        QCOMPARE(FindInstr_GetAttribute(m_panel, FINDINSTR_ATTR_SHOW_UNAVAILABLE, &value), 0);
        QCOMPARE(value, 1);
        QCOMPARE(FindInstr_SetAttribute(m_panel, FINDINSTR_ATTR_SHOW_UNAVAILABLE, 0), 0);
        QVERIFY(scanWith("?*") >= 0);
        // The same rows in the same order without the three busy ones, which leaves 6 of 9. The
        // choice is unchanged, since it was a free row already.
        QList<Row> free;
        for (const Row &r : kEverything)
            if (r.value == 0)
                free << r;
        QCOMPARE(rows(), free);
        expectChoice(QStringLiteral("GPIB0::3::INSTR"));
    }

    void attributesAndInvalidPanels() {
        QCOMPARE(FindInstr_SetAttribute(m_panel, 2, 1), FINDINSTR_ERR_INVALID_ATTRIBUTE);
        int value = 7;
        QCOMPARE(FindInstr_GetAttribute(m_panel, 0, &value), FINDINSTR_ERR_INVALID_ATTRIBUTE);
        // A refused call leaves the caller's variable as it was; the 7 would otherwise be
        // overwritten.
        QCOMPARE(value, 7);
        // The attribute is a switch: 0 and 1 are accepted, other numbers refused, and the checks
        // after the loop show that the stored value did not change.
        for (int bad : {-1, 2, 100})
            QCOMPARE(FindInstr_SetAttribute(m_panel, FINDINSTR_ATTR_SHOW_UNAVAILABLE, bad),
                     FINDINSTR_ERR_INVALID_ATTRIBUTE_VALUE);
        QCOMPARE(FindInstr_GetAttribute(m_panel, FINDINSTR_ATTR_SHOW_UNAVAILABLE, &value), 0);
        QCOMPARE(value, 1);

        // A real dialog that FindInstr_Create() did not make. It has no record and is refused like
        // a null pointer, so the functions may be called with a panel of unknown origin.
        QDialog stranger;
        char text[kFindInstrPatternSize];
        for (QDialog *panel : {&stranger, static_cast<QDialog *>(nullptr)}) {
            QCOMPARE(FindInstr_Destroy(panel), FINDINSTR_ERR_INVALID_PANEL);
            QCOMPARE(FindInstr_Scan(panel), FINDINSTR_ERR_INVALID_PANEL);
            QCOMPARE(FindInstr_GetSelection(panel, text, nullptr), FINDINSTR_ERR_INVALID_PANEL);
            QCOMPARE(FindInstr_GetAttribute(panel, 1, &value), FINDINSTR_ERR_INVALID_PANEL);
            QCOMPARE(FindInstr_SetAttribute(panel, 1, 0), FINDINSTR_ERR_INVALID_PANEL);
        }
        // A destroyed dialog has no record any more.
        QCOMPARE(FindInstr_Destroy(m_panel), 0);
        // The record goes at once while the widget waits for its deferred deletion, so m_panel can
        // still be non-null here and the call is refused for want of a record.
        QCOMPARE(FindInstr_Destroy(m_panel), FINDINSTR_ERR_INVALID_PANEL);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!m_panel);
    }

    void missingIconsLeaveRowsWithoutIcons() {
        cleanup();
        // An empty folder has no Icons directory, so loading fails for every kind. That must cost
        // the rows their pictures and nothing else.
        QTemporaryDir empty;
        m_iconFolder = empty.path();
        QCOMPARE(create(), 0);
        QVERIFY(scanWith("?*") >= 0);
        QCOMPARE(m_d->listed_count, 9u);
        for (int i = 0; i < rowCount(); ++i)
            QVERIFY(rowIcon(i).isNull());
        for (uint32_t k = 0; k < m_d->kind_count; ++k) {
            // -1 is the index that stands for no image, here for the free and the busy state of
            // each kind.
            QCOMPARE(m_d->images[k].free_index, -1);
            QCOMPARE(m_d->images[k].busy_index, -1);
        }
        expectChoice(QStringLiteral("GPIB0::3::INSTR"));
    }

    void oneMissingIconFallsBackToTheOther() {
        cleanup();
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Icons")));
        // Only the busy GPIB icon: free GPIB rows show it too.
        QVERIFY(QFile::copy(m_iconFolder + "/Icons/GPIBwt.png", dir.filePath("Icons/GPIBwt.png")));
        m_iconFolder = dir.path();
        QCOMPARE(create(), 0);
        // One free and one busy instrument, GPIB0::3 and GPIB0::7, so both states are asked for
        // while the folder holds the busy picture alone.
        QVERIFY(scanWith("GPIB0::(3|7)::INSTR") >= 0);
        QCOMPARE(rowCount(), 2);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(rowIcon(i).pixmap(16, 16).toImage(), iconImage(m_iconFolder, "GPIBwt"));
    }

    void noVisaLibraryShowsTheErrorBox() {
        cleanup();
        m_visa = std::make_unique<VisaLibrary>(std::vector<std::string>{"/nonexistent/libvisa.so"});
        QCOMPARE(create(), 0);
        // A library that did not load cannot describe a status either, so the box shows the number
        // in hexadecimal in place of a text.
        m_ui.expectMessageBox(
            kScanErrorTitle,
            QString::asprintf("Unknown VISA error 0x%08X", unsigned(VI_ERROR_LIBRARY_NFOUND)));
        QCOMPARE(scanWith("GPIB?*"), 0);
        QVERIFY(m_ui.verifyAllShown());
        QCOMPARE(m_ui.messages.size(), 1);
        // The pattern is not remembered; the wait cursor went off before the box.
        QCOMPARE(historyOf(m_history), QStringList{"?*"});
        // On for the scan, off before the box, and off once more; the second switch-off has to be
        // harmless.
        QCOMPARE(m_ui.waitCursorChanges, (QList<bool>{true, false, false}));
        QCOMPARE(rowCount(), 0);
        expectNoChoice();
    }

    void failureMidScanKeepsRowsAndShowsTheBox() {
        // The third match's name does not parse in the library (the bundled
        // runtime takes back every name it lists; the recorder in front of it
        // refuses this one, as another library might).
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("four.yaml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "spec: \"1.1\"\ndevices:\n  d:\n    dialogues: []\nresources:\n"
            "  USB0::0x1111::0x0001::A::INSTR: {device: d}\n"
            "  USB0::0x1111::0x0002::B::INSTR: {device: d}\n"
            "  USB0::0x1111::0x0003::C::INSTR: {device: d}\n"
            "  USB0::0x1111::0x0004::D::INSTR: {device: d}\n");
        file.close();
        const QByteArray before = qgetenv("PARLANTO_VISA_SIM");
        qputenv("PARLANTO_VISA_SIM", file.fileName().toLocal8Bit());
        qputenv("PARLANTO_VISA_RECORDER_TARGET", PARLANTO_VISA_RUNTIME);
        qputenv("PARLANTO_VISA_RECORDER_REFUSE_NAME", "USB0::0x1111::0x0003::C::INSTR");
        // The dialog from init() works on the plain runtime, so it is taken down before the
        // recorder library replaces it. The recorder's variables are already set at this point,
        // ahead of its load.
        cleanup();
        m_visa = std::make_unique<VisaLibrary>(std::vector<std::string>{PARLANTO_VISA_RECORDER});
        QVERIFY2(m_visa->load(), m_visa->lastError().c_str());
        QCOMPARE(create(), 0);
        char description[256] = {};
        // The expected text is asked from the same library the dialog will use, so the test does
        // not depend on the wording.
        m_visa->viStatusDesc(VI_NULL, VI_ERROR_INV_RSRC_NAME, description);
        m_ui.expectMessageBox(kScanErrorTitle, QString::fromLatin1(description));
        const int status = scanWith("USB?*");
        qputenv("PARLANTO_VISA_SIM", before);
        qunsetenv("PARLANTO_VISA_RECORDER_REFUSE_NAME");
        QCOMPARE(status, 0);
        // found_count is the number of matches the library reported, listed_count the rows added.
        // A and B were listed, C was refused, and the scan stopped before D.
        QCOMPARE(m_d->found_count, 4u);
        QCOMPARE(m_d->listed_count, 2u);
        QCOMPARE(rowCount(), 2);
        QCOMPARE(cell(1, 0), QStringLiteral("USB0::0x1111::0x0002::B::INSTR"));
        QVERIFY(m_ui.verifyAllShown());
        QCOMPARE(m_ui.messages.size(), 1);
        // No row was chosen; a click on a free one still chooses it.
        expectNoChoice();
        // Unlike the scan without a library, this one did find matches before it failed, so its
        // pattern is remembered.
        QCOMPARE(historyOf(m_history).value(0), QStringLiteral("USB?*"));
        showActive();
        clickRow(0);
        expectChoice(QStringLiteral("USB0::0x1111::0x0001::A::INSTR"));
    }

    void historyRules_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("after");
        const QStringList abc = {"A", "B", "C", "D"};
        QTest::newRow("first of none") << QStringList{} << "A" << QStringList{"A"};
        QTest::newRow("new on top") << abc << "N" << (QStringList{"N"} + abc);
        QTest::newRow("first stays") << abc << "A" << abc;
        QTest::newRow("third to top") << abc << "C" << QStringList{"C", "A", "B", "D"};
        QTest::newRow("last to top") << abc << "D" << QStringList{"D", "A", "B", "C"};
        QTest::newRow("case matters") << abc << "a" << (QStringList{"a"} + abc);
        QTest::newRow("19 + 1 fills all 20")
            << numbered("P", 19) << "N" << (QStringList{"N"} + numbered("P", 19));
        QTest::newRow("20 + 1 drops the oldest")
            << numbered("P", 20) << "N" << (QStringList{"N"} + numbered("P", 19));
        QTest::newRow("20, the oldest to top")
            << numbered("P", 20) << "P20" << (QStringList{"P20"} + numbered("P", 19));
        // P10 leaves its place and goes to the top: P10, then P1 to P9, then P11 to P20. mid(10)
        // is the part that starts at P11. The count stays 20 and nothing is dropped.
        QTest::newRow("20, a middle one to top")
            << numbered("P", 20) << "P10"
            << (QStringList{"P10"} + numbered("P", 9) + numbered("P", 20).mid(10));
        QTest::newRow("empty is not remembered") << abc << "" << abc;
    }
    // Calls the history function directly, without a scan, and checks that the slots and the
    // drop-down change together. The dialog is rebuilt so that the drop-down starts from the
    // prepared history.
    void historyRules() {
        QFETCH(QStringList, before);
        QFETCH(QString, pattern);
        QFETCH(QStringList, after);
        cleanup();
        setHistory(m_history, before);
        QCOMPARE(create(), 0);
        QCOMPARE(dropDown(), before);
        QCOMPARE(remember_search_pattern(*m_d, pattern.toLatin1().constData()), 0);
        QCOMPARE(historyOf(m_history), after);
        QCOMPARE(dropDown(), after);
        // Slots after the last pattern stay empty; a full list has none.
        for (int i = int(after.size()); i < kSlots; ++i)
            QCOMPARE(m_history.slot(i)[0], '\0');
        // An empty pattern returns early in effect: the history stays as it was, and no text is
        // expected in the field.
        if (!pattern.isEmpty())
            QCOMPARE(field()->text(), pattern);
    }

    void historyFollowsScans() {
        for (const char *p : {"GPIB?*", "ASRL?*", "?*", "GPIB?*"})
            QVERIFY(scanWith(QLatin1String(p)) >= 0);
        // Starting from "?*", the lists are GPIB, ?* and then ASRL, GPIB, ?* and then ?*, ASRL,
        // GPIB. The fourth scan finds GPIB in last place and moves it to the top without a second
        // entry.
        QCOMPARE(historyOf(m_history), (QStringList{"GPIB?*", "?*", "ASRL?*"}));
        QCOMPARE(dropDown(), historyOf(m_history));
    }

    void enterScansOnce() {
        showActive();
        m_d->pattern_ctrl->setFocus();
        // Selecting the text first makes the typed pattern replace "?*" and not extend it.
        field()->selectAll();
        QTest::keyClicks(m_d->pattern_ctrl, "GPIB?*");
        QTest::keyClick(m_d->pattern_ctrl, Qt::Key_Return);
        QCOMPARE(scans(), 1);
        QCOMPARE(QString::fromLatin1(m_d->pattern), QStringLiteral("GPIB?*"));
        QCOMPARE(m_d->listed_count, 4u);
        // Enter does not reach a button, and leaving the field is no new commit.
        QCOMPARE(m_ok + m_cancel + m_help, 0);
        // Enter has already committed the edit, so the focus change that follows must not commit
        // and scan again.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCoreApplication::processEvents();
        QCOMPARE(scans(), 1);
        // Enter on a field that was not changed scans again, once.
        m_d->pattern_ctrl->setFocus();
        QTest::keyClick(m_d->pattern_ctrl, Qt::Key_Enter);
        QCOMPARE(scans(), 2);
    }

    void pickingAnEntryScansAndMovesItToTop() {
        cleanup();
        setHistory(m_history, {"?*", "ASRL?*", "GPIB0::(7|9)::INSTR"});
        QCOMPARE(create(), 0);
        showActive();
        QComboBox *combo = m_d->pattern_ctrl;
        combo->showPopup();
        QAbstractItemView *view = combo->view();
        QTRY_VERIFY(view->isVisible());
        // Index 2 is the third entry, so the pick has to move a pattern up from the end of the
        // history and not just confirm the one in the field.
        const QRect rect = view->visualRect(view->model()->index(2, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
        QTRY_COMPARE(scans(), 1);
        QCOMPARE(QString::fromLatin1(m_d->pattern), QStringLiteral("GPIB0::(7|9)::INSTR"));
        QCOMPARE(field()->text(), QStringLiteral("GPIB0::(7|9)::INSTR"));
        QCOMPARE(historyOf(m_history), (QStringList{"GPIB0::(7|9)::INSTR", "?*", "ASRL?*"}));
        QCOMPARE(dropDown(), historyOf(m_history));
        // Instruments 7 and 9 are listed and both are busy, hence no choice.
        QCOMPARE(m_d->listed_count, 2u);
        expectNoChoice();
        // Picking an entry counts as a commit and sets the mark that keeps the Scan button quiet
        // for a moment afterwards.
        QCOMPARE(m_d->last_commit_scan, m_now);
    }

    void commitAfterEditScans() {
        showActive();
        m_d->pattern_ctrl->setFocus();
        field()->selectAll();
        QTest::keyClicks(m_d->pattern_ctrl, "ASRL?*");
        // Typing alone does not scan; the clock is moved next so that the commit's time can be
        // told from the creation time.
        QCOMPARE(scans(), 0);
        m_now = 1500.0;
        // Focus leaves the edited field: a commit.
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(scans(), 1);
        QCOMPARE(QString::fromLatin1(m_d->pattern), QStringLiteral("ASRL?*"));
        QCOMPARE(m_d->last_commit_scan, 1500.0);
        // Leaving the unchanged field again is no commit.
        m_d->pattern_ctrl->setFocus();
        // The field is unmodified since its last commit, so leaving it now has nothing to commit.
        // Were focus loss alone the trigger, this would be a second scan.
        list()->setFocus();
        QCoreApplication::processEvents();
        QCOMPARE(scans(), 1);
    }

    void scanButtonQuietAfterCommitScan_data() {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("Scan button") << false;
        QTest::newRow("F5") << true;
    }
    // The Scan button and F5 do nothing within 0.2 s of the last commit scan. From 1000.0 a press
    // at 1000.1 is swallowed and one at 1000.3 scans. After the commit at 2000.0 the presses at
    // .15 and .19 are swallowed and the one at .21 scans.
    void scanButtonQuietAfterCommitScan() {
        QFETCH(bool, byKey);
        showActive();
        auto press = [&] {
            if (byKey)
                QTest::keyClick(m_panel, Qt::Key_F5);
            else
                QTest::mouseClick(m_d->scan_ctrl, Qt::LeftButton);
        };
        // Created at 1000.0: the dialog counts as just committed.
        m_now = 1000.1;
        press();
        QCOMPARE(scans(), 0);
        m_now = 1000.3;
        press();
        QCOMPARE(scans(), 1);

        // A commit scan at 2000.0 (focus leaving the edited field).
        m_d->pattern_ctrl->setFocus();
        field()->selectAll();
        QTest::keyClicks(m_d->pattern_ctrl, "GPIB?*");
        m_now = 2000.0;
        // The focus changes within this call, so the commit scan has run when the next line counts
        // it.
        list()->setFocus();
        QCOMPARE(scans(), 2);
        m_now = 2000.15;
        press();
        m_now = 2000.19;
        press();
        QCOMPARE(scans(), 2);
        m_now = 2000.21;
        press();
        QCOMPARE(scans(), 3);
        // Button scans do not move the mark.
        QCOMPARE(m_d->last_commit_scan, 2000.0);
        // Just 0.04 s after the previous button scan, yet it runs: the distance is taken from the
        // commit at 2000.0, which is 0.25 s back.
        m_now = 2000.25;
        press();
        QCOMPARE(scans(), 4);
    }

    void rowClicksFollowTheRow() {
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        expectChoice(QStringLiteral("GPIB0::3::INSTR"));
        clickRow(0);  // busy
        expectNoChoice();
        clickRow(4);  // free serial port
        expectChoice(QStringLiteral("ASRL1::INSTR"));
        clickRow(3);  // busy: the probe could not open it
        expectNoChoice();
        // Keyboard: the active row moves, the choice follows.
        list()->setFocus();
        // The current row is 3, the busy one clicked last, so Down goes to row 4, the free serial
        // port.
        QTest::keyClick(list(), Qt::Key_Down);
        expectChoice(QStringLiteral("ASRL1::INSTR"));
        QCOMPARE(m_ok, 0);
    }

    void rowCommitActsAsOkOnFreeRowsOnly_data() {
        QTest::addColumn<bool>("byEnter");
        QTest::newRow("double-click") << false;
        QTest::newRow("Enter") << true;
    }
    void rowCommitActsAsOkOnFreeRowsOnly() {
        QFETCH(bool, byEnter);
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        // Enter acts on the current row, so that variant clicks the row first. The double-click
        // variant makes the row current with its own first click.
        auto commit = [&](int row) {
            if (byEnter) {
                clickRow(row);
                QTest::keyClick(list(), Qt::Key_Return);
            } else {
                clickRow(row, true);
            }
        };
        // A busy row can be made current but not committed: the OK counter stays at 0 and there is
        // no choice to hand out.
        commit(2);  // busy
        QCOMPARE(m_ok, 0);
        expectNoChoice();
        commit(1);  // free
        QCOMPARE(m_ok, 1);
        char resource[kFindInstrResourceSize];
        // The counterpart of asking for the pattern alone: a null second argument leaves the
        // pattern out.
        QCOMPARE(FindInstr_GetSelection(m_panel, nullptr, resource), 0);
        QCOMPARE(QString::fromLatin1(resource), QStringLiteral("GPIB0::3::INSTR"));
        QCOMPARE(m_cancel, 0);
    }

    void buttonsAndKeys() {
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        QTest::keyClick(m_panel, Qt::Key_O, Qt::AltModifier);
        // Polled, as the Alt key's animated click arrives later than a mouse click, which is
        // counted directly below.
        QTRY_COMPARE(m_ok, 1);
        QTest::mouseClick(m_d->ok_ctrl, Qt::LeftButton);
        QCOMPARE(m_ok, 2);
        QTest::keyClick(m_panel, Qt::Key_C, Qt::AltModifier);
        QTRY_COMPARE(m_cancel, 1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(m_cancel, 2);
        // The window's close box is Cancel too; the callback decides.
        m_panel->close();
        QCOMPARE(m_cancel, 3);
        // The window may not close by itself. The test's Cancel callback merely counts, so the
        // dialog has to be there still.
        QVERIFY(m_panel->isVisible());
        // A dimmed OK does not answer its key.
        clickRow(0);
        // Row 0 is busy, which disabled OK, so its shortcut must not commit; the events are
        // processed before the counter is read to let a late click show up.
        QTest::keyClick(m_panel, Qt::Key_O, Qt::AltModifier);
        QCoreApplication::processEvents();
        QCOMPARE(m_ok, 2);
    }

    // The program's use: the popup opens modal with the first scan of the
    // newest pattern; Help, Cancel and OK as the program wires them.
    void popupOpensScansAndCloses_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("resource");
        QTest::newRow("Cancel") << "cancel"
                                << "";
        QTest::newRow("Esc") << "esc"
                             << "";
        QTest::newRow("close box") << "close"
                                   << "";
        QTest::newRow("OK") << "ok"
                            << "GPIB0::3::INSTR";
        QTest::newRow("double-click") << "double-click"
                                      << "ASRL1::INSTR";
    }
    // Runs the dialog through FindInstrPopup, whose own callbacks close it, in place of the
    // counting ones from create(). The connect callback collects pattern and resource, so an empty
    // list at the end means that the program was not asked to connect.
    void popupOpensScansAndCloses() {
        QFETCH(QString, how);
        QFETCH(QString, resource);
        cleanup();
        setHistory(m_history, {"GPIB?*", "?*"});
        QStringList chosen;
        FindInstrPopup popup(
            {*m_visa, m_ui, m_history, m_iconFolder, QStringLiteral("/help/index.html"),
             QStringLiteral("Instrument Parlanto - Error"), nullptr,
             [&](const char *pattern, const char *name) {
                 // The dialog is gone before the program connects.
                 QVERIFY(!popup.find_instr_panel());
                 chosen << QString::fromLatin1(pattern) << QString::fromLatin1(name);
             },
             [this] { return m_now; }});
        QVERIFY(popup.show_find_instr_popup() >= 0);
        // Points the fixture's members at the popup's dialog, so helpers such as rowCount(),
        // clickRow() and scanWith() work on it.
        m_panel = popup.find_instr_panel();
        QVERIFY(m_panel);
        m_d = FindInstr_Record(m_panel);
        QVERIFY(m_panel->isVisible());
        QCOMPARE(m_panel->windowModality(), Qt::ApplicationModal);
        // The newest history entry, "GPIB?*", was scanned on opening and lists the four GPIB
        // instruments.
        QCOMPARE(m_d->listed_count, 4u);
        expectChoice(QStringLiteral("GPIB0::3::INSTR"));
        QVERIFY(QTest::qWaitForWindowActive(m_panel));

        // Help stays open and asks for topic 10 of the help file.
        QTest::keyClick(m_panel, Qt::Key_F1);
        QCOMPARE(m_ui.helpRequests.size(), 1);
        QCOMPARE(m_ui.helpRequests[0].helpFile, QStringLiteral("/help/index.html"));
        QCOMPARE(m_ui.helpRequests[0].command, HelpCommand::Context);
        QCOMPARE(m_ui.helpRequests[0].data, 10);
        QVERIFY(popup.find_instr_panel());

        // A second scan while open; it stays in the history whatever follows.
        QVERIFY(scanWith("?*") >= 0);
        // A second guarded pointer for the widget itself: the popup forgets its panel first, and
        // the deletion may follow later, so the two are polled separately.
        QPointer<QDialog> panel = m_panel;
        if (how == "cancel")
            QTest::mouseClick(m_d->cancel_ctrl, Qt::LeftButton);
        else if (how == "esc")
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else if (how == "close")
            m_panel->close();
        else if (how == "ok")
            QTest::keyClick(m_panel, Qt::Key_O, Qt::AltModifier);
        else
            clickRow(4, true);
        QTRY_VERIFY(!popup.find_instr_panel());
        // Taken down and discarded.
        QTRY_VERIFY(!panel);
        const QStringList expected =
            resource.isEmpty() ? QStringList() : QStringList{"?*", resource};
        QCOMPARE(chosen, expected);
        // The opening scan used the pattern that was on top already and changed nothing; the
        // second scan moved "?*" above it. Cancelling does not undo this.
        QCOMPARE(historyOf(m_history), (QStringList{"?*", "GPIB?*"}));
        QVERIFY(m_ui.messages.isEmpty());
    }

    // Closing the dialog while the search field holds an edited pattern that
    // was not committed: nothing is scanned and nothing remembered; OK takes
    // what the last scan showed.
    void closingLeavesTheTypedPatternAlone_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("isOk");
        QTest::newRow("Esc") << "esc" << false;
        QTest::newRow("Cancel clicked") << "cancel" << false;
        QTest::newRow("Alt+C") << "alt+c" << false;
        QTest::newRow("close box") << "close" << false;
        QTest::newRow("OK clicked") << "ok" << true;
        QTest::newRow("Alt+O") << "alt+o" << true;
    }
    // A click on Cancel or OK takes the focus from an edited field, which elsewhere in the dialog
    // commits the edit. Here it must not: the closing actions are the exception to the rule tested
    // in movingOnCommitsTheTypedPattern().
    void closingLeavesTheTypedPatternAlone() {
        QFETCH(QString, how);
        QFETCH(bool, isOk);
        cleanup();
        setHistory(m_history, {"?*"});
        QStringList chosen;
        FindInstrPopup popup(
            {*m_visa, m_ui, m_history, m_iconFolder, QStringLiteral("/help/index.html"),
             QStringLiteral("Instrument Parlanto - Error"), nullptr,
             [&](const char *pattern, const char *name) {
                 chosen << QString::fromLatin1(pattern) << QString::fromLatin1(name);
             },
             [this] { return m_now; }});
        QVERIFY(popup.show_find_instr_popup() >= 0);
        m_panel = popup.find_instr_panel();
        m_d = FindInstr_Record(m_panel);
        QVERIFY(QTest::qWaitForWindowActive(m_panel));
        // The one scan is the popup's opening scan. The count has to be the same after the dialog
        // has closed.
        QCOMPARE(scans(), 1);
        m_d->pattern_ctrl->setFocus();
        field()->selectAll();
        QTest::keyClicks(m_d->pattern_ctrl, "GPIB?*");
        QCOMPARE(field()->text(), QStringLiteral("GPIB?*"));

        QPointer<QDialog> panel = m_panel;
        if (how == "esc")
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else if (how == "cancel")
            QTest::mouseClick(m_d->cancel_ctrl, Qt::LeftButton);
        else if (how == "alt+c")
            QTest::keyClick(m_panel, Qt::Key_C, Qt::AltModifier);
        else if (how == "close")
            m_panel->close();
        else if (how == "ok")
            QTest::mouseClick(m_d->ok_ctrl, Qt::LeftButton);
        else
            QTest::keyClick(m_panel, Qt::Key_O, Qt::AltModifier);
        QTRY_VERIFY(!popup.find_instr_panel());
        QTRY_VERIFY(!panel);
        QCOMPARE(scans(), 1);
        QCOMPARE(historyOf(m_history), QStringList{"?*"});
        // OK hands over "?*" with the resource it found, not the "GPIB?*" that stands in the
        // field.
        QCOMPARE(chosen, isOk ? (QStringList{"?*", "GPIB0::3::INSTR"}) : QStringList());
        QVERIFY(m_ui.messages.isEmpty());
    }

    // Moving on inside the dialog commits the edited pattern (once); the
    // window losing the activation does not, the focus comes back with it.
    void movingOnCommitsTheTypedPattern_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("helpRequests");
        QTest::newRow("Tab") << "tab" << 0;
        QTest::newRow("Shift+Tab") << "backtab" << 0;
        QTest::newRow("click on the list") << "list" << 0;
        QTest::newRow("click on Help") << "help" << 1;
        QTest::newRow("click on Scan") << "scan" << 0;
    }
    void movingOnCommitsTheTypedPattern() {
        QFETCH(QString, how);
        QFETCH(int, helpRequests);
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        m_d->pattern_ctrl->setFocus();
        field()->selectAll();
        QTest::keyClicks(m_d->pattern_ctrl, "GPIB?*");
        QCOMPARE(scans(), 1);
        // Far beyond the creation time of 1000.0, so a Scan press that is swallowed below can have
        // no other cause than the commit scan at this moment.
        m_now = 2000.0;
        if (how == "tab")
            QTest::keyClick(m_d->pattern_ctrl, Qt::Key_Tab);
        else if (how == "backtab")
            QTest::keyClick(m_d->pattern_ctrl, Qt::Key_Backtab);
        else if (how == "list")
            QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        else if (how == "help")
            QTest::mouseClick(m_d->help_ctrl, Qt::LeftButton);
        else
            QTest::mouseClick(m_d->scan_ctrl, Qt::LeftButton);
        // The click on Scan finds a commit scan that just ran: the 0.2 s rule.
        QCOMPARE(scans(), 2);
        QCOMPARE(QString::fromLatin1(m_d->pattern), QStringLiteral("GPIB?*"));
        QCOMPARE(historyOf(m_history).value(0), QStringLiteral("GPIB?*"));
        // The commit must not swallow the click that caused it: Help is asked for once as well as
        // the pattern being scanned.
        QCOMPARE(m_help, helpRequests);
        QCOMPARE(m_ok + m_cancel, 0);
    }

    void windowDeactivationIsNoCommit() {
        showActive();
        m_d->pattern_ctrl->setFocus();
        field()->selectAll();
        QTest::keyClicks(m_d->pattern_ctrl, "GPIB?*");
        QWidget other;
        other.setWindowTitle(QStringLiteral("another window"));
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QCoreApplication::processEvents();
        QCOMPARE(scans(), 0);
        // Back in the dialog, the edit is still there and still commits.
        showActive();
        // Qt gives the focus back to the field on reactivation. The text has to be marked as
        // edited still, or the Tab below would not commit it.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(m_d->pattern_ctrl));
        QCOMPARE(field()->text(), QStringLiteral("GPIB?*"));
        QTest::keyClick(m_d->pattern_ctrl, Qt::Key_Tab);
        QCOMPARE(scans(), 1);
        QCOMPARE(QString::fromLatin1(m_d->pattern), QStringLiteral("GPIB?*"));
    }

    // Enter on a focused button presses it, as Space does.
    void enterPressesTheFocusedButton_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        for (const char *b : {"OK", "Cancel", "Help", "Scan"}) {
            QTest::addRow("%s, Return", b) << QString::fromLatin1(b) << int(Qt::Key_Return);
            QTest::addRow("%s, keypad Enter", b) << QString::fromLatin1(b) << int(Qt::Key_Enter);
        }
    }
    void enterPressesTheFocusedButton() {
        QFETCH(QString, button);
        QFETCH(int, key);
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        // Moves past the quiet time after creation; at 1000.0 the Scan button would ignore the
        // key.
        m_now = 2000.0;
        QPushButton *target = button == "OK"       ? m_d->ok_ctrl
                              : button == "Cancel" ? m_d->cancel_ctrl
                              : button == "Help"   ? m_d->help_ctrl
                                                   : m_d->scan_ctrl;
        target->setFocus();
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(target));
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(m_ok, button == "OK" ? 1 : 0);
        QCOMPARE(m_cancel, button == "Cancel" ? 1 : 0);
        QCOMPARE(m_help, button == "Help" ? 1 : 0);
        // One scan filled the list and enabled OK; pressing Scan adds the second.
        QCOMPARE(scans(), button == "Scan" ? 2 : 1);
        // Space, for comparison, does the same.
        QTest::keyClick(target, Qt::Key_Space);
        // The preparing scan counts 1, the Enter key 1 and Space 1, whichever button was the
        // target. For OK that is two commits and one scan, for Scan three scans.
        QCOMPARE(m_ok + m_cancel + m_help + scans(), 3);
    }

    // The columns are fitted to every row, as Qt's fit to the contents would
    // with no limit on the rows it looks at: the widest cell of each column
    // lies far past the first thousand rows, and rows without an icon (no
    // USB icon files here) sit beside rows with one.
    void columnsFitEveryRow() {
        cleanup();
        QTemporaryDir icons;
        QVERIFY(QDir(icons.path()).mkdir(QStringLiteral("Icons")));
        for (const char *name : {"GPIB", "GPIBwt", "ASRL", "ASRLwt"})
            QVERIFY(QFile::copy(QStringLiteral("%1/Icons/%2.png").arg(m_iconFolder, name),
                                icons.filePath(QStringLiteral("Icons/%1.png").arg(name))));
        m_iconFolder = icons.path();
        QCOMPARE(create(), 0);
        QByteArray resources;
        // 2990 short names take rows 0 to 2989. The long serial name follows in row 2990, the USB
        // name in 2991, the long alias in 2992 and the long interface text in 2993, which makes
        // 2994 rows.
        for (int i = 1; i <= 2990; ++i)
            resources += "  ASRL" + QByteArray::number(i) + "::INSTR: {device: d}\n";
        resources +=
            "  ASRL/dev/serial/by-id/usb-Ostvale_Serial_Bridge_0042-if00::INSTR: {device: d}\n"
            "  USB0::0x1111::0x2222::SERIAL-NUMBER-WITHOUT-ICON-12345::INSTR: {device: d}\n"
            "  ASRL2991::INSTR: {device: d, parlanto: {alias: \"the widest alias of them all, far "
            "down the list, past its first thousand rows\"}}\n"
            "  ASRL2992::INSTR:\n    device: d\n    parlanto:\n"
            "      interface_name: an interface described at length, row 2995\n";
        SimDefinitions definitions(resources);
        QVERIFY(scanWith("?*") >= 0);
        QCOMPARE(rowCount(), 2994);
        QCOMPARE(
            cell(2992, 1),
            QStringLiteral(
                "the widest alias of them all, far down the list, past its first thousand rows"));
        // Row 2991 is the USB instrument, whose icon files were not copied, and row 2990 a serial
        // port with one. The fit has to measure both sorts, since an icon adds to the width.
        QVERIFY(rowIcon(2991).isNull());
        QVERIFY(!rowIcon(2990).isNull());
        for (int c = 0; c < 3; ++c) {
            // The expected width is worked out the slow way: the header's own width, raised by the
            // size hint of each cell in the column.
            int widest = list()->header()->sectionSizeHint(c);
            int widestRow = -1;
            for (int r = 0; r < rowCount(); ++r) {
                const int hint = list()->sizeHintForIndex(index(r, c)).width();
                if (hint > widest) {
                    widest = hint;
                    widestRow = r;
                }
            }
            // Proves that the test data does its work: if the widest cell were near the top, a fit
            // that stops after a thousand rows would pass unnoticed.
            QVERIFY2(widestRow > 1000, qPrintable(QString::number(widestRow)));
            QCOMPARE(list()->columnWidth(c), widest);
        }
        // Wider than the list, the widest alias can still be read to its end.
        showActive();
        list()->scrollTo(index(2992, 1));
        // The column's right edge counted from the start of the content: its place in the viewport
        // plus its width plus the distance already scrolled. Scrolling to this edge less the
        // viewport's width brings the end of the column to the right border.
        const int end = list()->columnViewportPosition(1) + list()->columnWidth(1) +
                        list()->horizontalScrollBar()->value();
        QVERIFY(list()->columnWidth(1) > list()->viewport()->width());
        list()->horizontalScrollBar()->setValue(end - list()->viewport()->width());
        // QRect::right() is the last pixel inside the rectangle, hence the 1 added before the
        // comparison with a width.
        QCOMPARE(list()->visualRect(index(2992, 1)).right() + 1, list()->viewport()->width());
    }

    // On a small list the widths are exactly what Qt's own fit gives.
    void columnWidthsAsQtFitsThem() {
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        QList<int> fitted;
        for (int c = 0; c < 3; ++c)
            fitted << list()->columnWidth(c);
        for (int c = 0; c < 3; ++c) {
            // Narrowed first, so that equal widths below come from Qt's fit and not from a width
            // that was left standing.
            list()->setColumnWidth(c, 10);
            list()->resizeColumnToContents(c);
        }
        for (int c = 0; c < 3; ++c)
            QCOMPARE(fitted[c], list()->columnWidth(c));
        // A rescan of other rows fits them again.
        QVERIFY(scanWith("GPIB0::3::INSTR") >= 0);
        for (int c = 0; c < 3; ++c) {
            const int width = list()->columnWidth(c);
            list()->resizeColumnToContents(c);
            QCOMPARE(width, list()->columnWidth(c));
        }
    }

    // Names are decoded as UTF-8 and kept to one line: the list, the
    // Resource String box; the selection keeps the library's bytes.
    void namesShownAsUtf8OnOneLine() {
        SimDefinitions definitions(
            "  GPIB0::4::INSTR: {device: d, parlanto: {alias: \"\xCE\xA9mega\"}}\n"
            "  GPIB0::5::INSTR:\n    device: d\n    parlanto:\n"
            "      alias: \"two lines\"\n"
            "      interface_name: \"GPIB0\\r\\n\xE2\x80\xAE(gnp)\"\n"
            "  GPIB0::6::INSTR: {device: d}\n"
            "  USB0::0x1111::0x2222::SN\xCE\xA9::INSTR: {device: d}\n",
            // An alias file written in Latin-1.
            "M\xFCller = GPIB0::6::INSTR\n");
        QVERIFY(scanWith("?*") >= 0);
        QCOMPARE(rowCount(), 4);
        const QString omega = QString::fromUtf8("\xCE\xA9");
        QCOMPARE(cell(0, 1), omega + "mega");
        QCOMPARE(cell(1, 1), QStringLiteral("two lines"));
        // The YAML escapes become a real CR and LF, shown as <CR><LF>. The three bytes of the
        // override character are valid UTF-8 but would turn the text around, so they are shown as
        // numbers too.
        QCOMPARE(cell(1, 2), QStringLiteral("GPIB0<CR><LF><E2><80><AE>(gnp)"));
        // The byte FC followed by "l" is not UTF-8 and is shown by its number.
        QCOMPARE(cell(2, 1), QStringLiteral("M<FC>ller"));
        QCOMPARE(cell(3, 0), "USB0::0x1111::0x2222::SN" + omega + "::INSTR");
        expectChoice(QStringLiteral("GPIB0::4::INSTR"));

        showActive();
        clickRow(3);
        QCOMPARE(m_d->resource_ctrl->text(), "USB0::0x1111::0x2222::SN" + omega + "::INSTR");
        char resource[kFindInstrResourceSize];
        QCOMPARE(FindInstr_GetSelection(m_panel, nullptr, resource), 0);
        // The two bytes of the Omega come back unchanged. An escaped or converted name would not
        // be the one the library knows.
        QCOMPARE(QByteArray(resource), QByteArray("USB0::0x1111::0x2222::SN\xCE\xA9::INSTR"));
        // One line each: the rows are as high as any other.
        for (int r = 0; r < rowCount(); ++r)
            QCOMPARE(list()->visualRect(index(r, 1)).height(),
                     list()->visualRect(index(0, 0)).height());
    }

    // Each scan asks the library for its list of every resource, megabytes
    // here, freed when the scan ends; rescans must not keep them.
    void rescansDoNotGrowTheProcess() {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizer's allocator keeps freed memory on purpose");
#endif
        QByteArray resources;
        for (int i = 0; i < 10000; ++i)
            resources +=
                "  USB0::0x1111::0x2222::SN" + QByteArray::number(i) + "::INSTR: {device: d}\n";
        SimDefinitions definitions(resources);
        showActive();
        QVERIFY(scanWith("?*") >= 0);
        QCOMPARE(rowCount(), 10000);
        // Measured after a first full scan, so that the rows and the caches that are built once do
        // not count as growth.
        const qint64 before = residentBytes();
        for (int i = 0; i < 4; ++i) {
            QVERIFY(FindInstr_Scan(m_panel) >= 0);
            // Lets painting and deferred deletions of the last scan finish, so their memory is not
            // taken for a leak.
            QCoreApplication::processEvents();
        }
        QCOMPARE(rowCount(), 10000);
        const qint64 grown = residentBytes() - before;
        // The bound is for the four rescans together. A library list of megabytes kept by each of
        // them would go well past 2 MiB, while the allocator's ordinary variation stays below it.
        QVERIFY2(grown < 2 * 1024 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grown / 1024)));
    }

    void emptyListIsDrawnBeforeTheScan() {
        QVERIFY(scanWith("?*") >= 0);
        showActive();
        // Every paint of the list during the next scan, with its row count.
        struct PaintWatch : QObject {
            QTreeView *list;
            QList<int> rowsAtPaint;
            bool eventFilter(QObject *, QEvent *e) override {
                if (e->type() == QEvent::Paint)
                    rowsAtPaint << list->model()->rowCount();
                // The filter just watches; returning true would swallow the paint event.
                return false;
            }
        } watch;
        watch.list = list();
        // The list is a scroll area and paints on its viewport, so the filter goes there and not
        // on the list itself.
        list()->viewport()->installEventFilter(&watch);
        QVERIFY(FindInstr_Scan(m_panel) >= 0);
        list()->viewport()->removeEventFilter(&watch);
        // The list held nine rows before the scan, so a paint with none shows that it was cleared
        // and drawn before the new rows came in.
        QVERIFY(watch.rowsAtPaint.contains(0));
    }
};

QTEST_MAIN(TestFindInstr)
#include "tst_findinstr.moc"
