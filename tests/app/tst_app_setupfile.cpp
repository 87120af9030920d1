// Setup files through the running program: File > Open Setup connects or
// re-configures with a file's settings, Save Setup As and the configuration
// dialogs' Load Setup and Save Setup buttons, and the one setup-folder path
// that every file dialog starts from.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <cstring>
#include <optional>

#include "App.h"
#include "ConfigDialog.h"
#include "FileSizeLimit.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "RecordingUiServices.h"
#include "RunningProgram.h"
#include "SetupFile.h"
#include "SetupFileCommands.h"
#include "TemporaryProfile.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {

const char kErrorTitle[] = "Instrument Parlanto - Error";
const char kUsb[] = "USB0::0x1111::0x2222::SN1::0::INSTR";
const char kSerial[] = "ASRL1::INSTR";

// Fills the fields that a setup file carries; online, vi and alias keep the record's initial
// values. strncpy() pads a short name with zeros and cuts one that is too long a byte before the
// array's end.
SessionState instrument(const char *pattern, const char *resource, uint16_t type) {
    SessionState s;
    std::strncpy(s.pattern, pattern, sizeof s.pattern - 1);
    std::strncpy(s.resource, resource, sizeof s.resource - 1);
    s.type = type;
    return s;
}

// Settings unlike the defaults in every field the sim serial port accepts.
ConnectionSettings fileSettings() {
    // Tests compare whole records with this one, so a field lost on the way through a file shows
    // up. Some of its values are repeated elsewhere: "baud = 19200" and "dtr_state = 1" are
    // searched for in the formatted file, and 4321 is expected as the timeout, so a change here
    // has to be made there too.
    ConnectionSettings s;
    s.tmo_value = 4321;
    s.io_prot = 4;
    s.termchar = 0x0D;
    s.termchar_en = 0;
    s.send_end_en = 0;
    s.suppress_end_en = 0;
    s.autoquery = 1;
    s.gtl_on_disconnect = 1;
    s.baud = 19200;
    s.data_bits = 7;
    s.parity = 2;
    s.stop_bits = 20;
    s.flow_cntrl = 2;
    s.xon_char = 0x91;
    s.replace_char = 0xFF;
    s.dtr_state = 1;
    return s;
}

// The parts of SessionState a command may change.
QString describe(const SessionState &s) {
    // One string for the whole record lets a single QCOMPARE print what differs. The three names
    // go into the last arg() together, which replaces %4 to %6 in one pass, so a percent sign in a
    // name is not taken for a place marker.
    return QStringLiteral("online=%1 vi=%2 type=%3 pattern=%4 resource=%5 alias=%6")
        .arg(s.online)
        .arg(s.vi)
        .arg(s.type)
        .arg(QString::fromLatin1(s.pattern), QString::fromLatin1(s.resource),
             QString::fromLatin1(s.alias));
}

}  // namespace

// Each test runs against a program of its own and plays the user through the recording UI: it
// queues the answer for a file dialog and the message boxes it expects, triggers the command, then
// asks verifyAllShown() whether what was queued has been used. Queueing has to come first, because
// the command needs its answers while it runs. cleanup() does not look at the recorded messages,
// so a test that demands silence checks them itself.
class TestAppSetupFile : public QObject {
    Q_OBJECT

    std::unique_ptr<test::RunningProgram> m_program;

    App &app() { return m_program->app(); }
    Ui::MAIN &ui() { return m_program->menus(); }
    SessionState &state() { return app().sessionState(); }
    ConnectionSettings &settings() { return app().connectionSettings(); }

    // Gives the bare texts without the kind's label, hence "Connect" here. The model hands out a
    // string_view, which need not end in a zero, so its length is passed along.
    QStringList transcript() {
        QStringList lines;
        const TranscriptModel &model = *app().transcript()->model();
        for (int i = 0; i < model.count(); ++i) {
            const std::string_view text = model.text(i);
            lines << QString::fromLatin1(text.data(), qsizetype(text.size()));
        }
        return lines;
    }

    // Writes through the program's own write_setup_file(), so the file has the layout that the
    // reader expects. A failure is only printed and the path returned all the same, since QVERIFY
    // cannot leave a function that has a result.
    QString writeSetup(const char *name, const SessionState &s, const ConnectionSettings &c) {
        const QString path = m_program->profile().filePath(QString::fromLatin1(name));
        if (write_setup_file(QFile::encodeName(path).toStdString(), s, c) != 0)
            qWarning("cannot write %s", qPrintable(path));
        return path;
    }

    // Takes the bytes as they are, for damaged or partial setup files. The QFile is closed as the
    // function returns, so its buffer has been written out before the caller uses the path.
    QString writeText(const char *name, const QByteArray &text) {
        const QString path = m_program->profile().filePath(QString::fromLatin1(name));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            qWarning("cannot write %s", qPrintable(path));
        return path;
    }

    template <class W>
    W *dialogControl(const char *name) {
        return test::panelControl<W>(app().configDialog()->dialog(), name);
    }

    // Clicks a button of the open configuration dialog and waits for its
    // queued callback: the dialog gone (OK, Cancel) or its file dialog asked.
    void click(const char *button) {
        auto *b = dialogControl<QPushButton>(button);
        QVERIFY2(b, button);
        // Counted before the click, so the wait below ends with the request that this click
        // causes, not with an earlier one. LOAD and SAVE need a file dialog answer queued
        // beforehand.
        const qsizetype asked = m_program->ui.fileRequests.size();
        QTest::mouseClick(b, Qt::LeftButton);
        if (!std::strcmp(button, "OK") || !std::strcmp(button, "CANCEL"))
            QTRY_VERIFY(!app().configDialog()->dialog());
        else
            QTRY_COMPARE(m_program->ui.fileRequests.size(), asked + 1);
    }

    void connectWithDialog(const char *resource) {
        QCOMPARE(app().sessionLifecycle()->connect_to_resource(resource), 0);
        click("OK");
        QCOMPARE(state().online, 1);
    }

    // Message boxes that a test expects have to be queued before this call, as its last check
    // covers them too. The dialog answers ExistingFile whatever the path, even for a file that is
    // not there.
    void openSetup(const QString &path) {
        m_program->ui.expectFileDialog(FileDialogResult::ExistingFile, path);
        ui().MENUMAIN_FILE_OPEN->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
    }

    // Asks the open session rather than the settings record, which lets a test tell a value that
    // was applied from one that was only stored.
    ViAttrState attribute(ViAttr attr) {
        ViUInt64 value = 0;
        if (app().visa().viGetAttribute(state().vi, attr, &value) < 0)
            qWarning("viGetAttribute(0x%08X) failed", unsigned(attr));
        return value;
    }

    // Loading and saving must differ in mode and title alone: both offer "*.cfg" without a choice
    // of types, hold to that extension and allow no new folder.
    void checkRequest(const FileRequest &r, FileRequest::Mode mode, const QString &startPath) {
        QCOMPARE(r.mode, mode);
        QCOMPARE(r.title, QString(mode == FileRequest::Mode::Load ? "Load Connection Setup File"
                                                                  : "Save Connection Setup File"));
        QCOMPARE(r.defaultPattern, QString("*.cfg"));
        QVERIFY(r.typeFilters.isEmpty());
        QVERIFY(r.restrictExtension);
        QVERIFY(!r.allowNewFolder);
        QCOMPARE(r.startPath, startPath);
    }

private slots:
    void init() {
        m_program = std::make_unique<test::RunningProgram>();
        QVERIFY(m_program->started());
    }
    void cleanup() {
        QVERIFY(m_program->stop());
        m_program.reset();
    }

    void openOffline_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("title");
        QTest::newRow("usb, no alias")
            << QByteArray(kUsb) << VI_INTF_USB << QString("%1 - Instrument Parlanto").arg(kUsb);
        QTest::newRow("gpib with alias")
            << QByteArray("GPIB0::12::INSTR") << VI_INTF_GPIB << "dmm - Instrument Parlanto";
        QTest::newRow("serial") << QByteArray(kSerial) << VI_INTF_ASRL
                                << "ASRL1::INSTR - Instrument Parlanto";
        // The resource name says the type; the file's type item plays no part.
        QTest::newRow("type item wrong")
            << QByteArray(kSerial) << VI_INTF_USB << "ASRL1::INSTR - Instrument Parlanto";
    }
    void openOffline() {
        QFETCH(QByteArray, resource);
        QFETCH(int, type);
        QFETCH(QString, title);

        // Read before opening, because choosing a file moves the path: the first dialog must start
        // from this one, and afterwards setupFolder() names the file just opened, not its folder.
        const QString startFolder = app().setupFolder();
        const ConnectionSettings file = fileSettings();
        const QString path =
            writeSetup("a.cfg", instrument("?*INSTR", resource, uint16_t(type)), file);
        openSetup(path);

        QCOMPARE(state().online, 1);
        QCOMPARE(transcript(), QStringList{"Connect"});
        QCOMPARE(app().mainWindow()->windowTitle(), title);
        QCOMPARE(settings(), file);
        QCOMPARE(QByteArray(state().pattern), QByteArray("?*INSTR"));
        QCOMPARE(QByteArray(state().resource), resource);
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(4321));
        QCOMPARE(attribute(VI_ATTR_TERMCHAR), ViAttrState(0x0D));
        QCOMPARE(attribute(VI_ATTR_TERMCHAR_EN), ViAttrState(0));
        // The serial attributes are asked for on a serial session alone, as other interfaces do
        // not have them. The XON character 0x91 has its top bit set, so a conversion through a
        // signed char would read back as a different number.
        if (state().type == VI_INTF_ASRL) {
            QCOMPARE(attribute(VI_ATTR_ASRL_BAUD), ViAttrState(19200));
            QCOMPARE(attribute(VI_ATTR_ASRL_XON_CHAR), ViAttrState(0x91));
            QCOMPARE(attribute(VI_ATTR_ASRL_DTR_STATE), ViAttrState(VI_STATE_ASSERTED));
        }
        QVERIFY(m_program->ui.messages.isEmpty());

        QCOMPARE(m_program->ui.fileRequests.size(), 1);
        checkRequest(m_program->ui.fileRequests[0], FileRequest::Mode::Load, startFolder);
        QCOMPARE(app().setupFolder(), path);
    }

    void openOnlineOtherType() {
        connectWithDialog(kSerial);
        const SessionState stateBefore = state();
        const ConnectionSettings settingsBefore = settings();
        // Type 7 is VI_INTF_USB while the open session is serial, so the file must be refused as a
        // whole: neither the records nor the timeout in the session may take its values.
        const QString path = writeSetup("usb.cfg", instrument("USB?*", kUsb, 7), fileSettings());

        m_program->ui.expectMessageBox(
            kErrorTitle,
            "The setup file type does not fit to the connected instrument.\n\n"
            "Select another setup file or close the connection to the\n"
            "current instrument before loading this setup file.");
        openSetup(path);
        QCOMPARE(describe(state()), describe(stateBefore));
        QCOMPARE(settings(), settingsBefore);
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(settingsBefore.tmo_value));
        QCOMPARE(transcript(), QStringList{"Connect"});
    }

    void openOnlineSameType() {
        connectWithDialog(kUsb);
        const QString title = app().mainWindow()->windowTitle();
        // Written for another USB instrument: only the interface type must fit.
        const QString path = writeSetup(
            "usb.cfg", instrument("USB?*", "USB0::0x9999::0x2222::X::INSTR", 7), fileSettings());
        // The same handle afterwards shows that the session was kept and not closed and opened
        // again.
        const ViSession vi = state().vi;

        openSetup(path);
        QCOMPARE(settings(), fileSettings());
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(4321));
        QCOMPARE(attribute(VI_ATTR_TERMCHAR), ViAttrState(0x0D));
        QCOMPARE(attribute(VI_ATTR_SEND_END_EN), ViAttrState(0));
        // Pattern and resource are taken from the file although the session goes on with the
        // instrument connected first; alias and title still name that one.
        QCOMPARE(QByteArray(state().pattern), QByteArray("USB?*"));
        QCOMPARE(QByteArray(state().resource), QByteArray("USB0::0x9999::0x2222::X::INSTR"));
        // Session, alias, title and transcript stay.
        QCOMPARE(state().vi, vi);
        QCOMPARE(QByteArray(state().alias), QByteArray(kUsb));
        QCOMPARE(app().mainWindow()->windowTitle(), title);
        QCOMPARE(transcript(), QStringList{"Connect"});
    }

    void openOnlineAttributeRefused() {
        connectWithDialog(kSerial);
        const SessionState stateBefore = state();
        const ConnectionSettings settingsBefore = settings();
        ConnectionSettings file = fileSettings();
        file.baud = 1234;
        const QString path = writeSetup("serial.cfg", instrument("ASRL?*", kSerial, 4), file);

        // The sim port refuses that rate; the box describes its status.
        const ViStatus refused = app().visa().viSetAttribute(state().vi, VI_ATTR_ASRL_BAUD, 1234);
        // The trial call yields the status that the program will meet, and viStatusDesc() its
        // wording, so the expected box needs no fixed text. A refused attribute keeps its old
        // value, so the trial does not disturb the test.
        QVERIFY(refused < 0);
        ViChar text[256] = {};
        app().visa().viStatusDesc(app().defaultRM(), refused, text);
        m_program->ui.expectMessageBox(kErrorTitle, QString::fromLatin1(text));
        openSetup(path);

        // Records and session part here: the settings record is back at its old timeout, while the
        // session keeps 4321 from the file.
        QCOMPARE(describe(state()), describe(stateBefore));
        QCOMPARE(settings(), settingsBefore);
        // The attributes set before the refused one stay in effect.
        QCOMPARE(attribute(VI_ATTR_TMO_VALUE), ViAttrState(4321));
        QCOMPARE(attribute(VI_ATTR_ASRL_BAUD), ViAttrState(settingsBefore.baud));
    }

    // The rows differ in why no session comes about, but the outcome must be the same for each: no
    // error box, and the search dialog open with the file's pattern.
    void openAbsentInstrument_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::newRow("not present") << QByteArray("GPIB0::22::INSTR");
        QTest::newRow("not a resource name") << QByteArray("no such thing");
        QTest::newRow("open fails") << QByteArray("GPIB0::15::INSTR");
    }
    void openAbsentInstrument() {
        QFETCH(QByteArray, resource);
        SearchHistory &searches = app().searchHistory();
        // The slots are written directly and truncate(2) then makes them the whole history, so the
        // later count of 3 and the order are known in advance.
        std::strcpy(searches.slot(0), "ASRL?*");
        std::strcpy(searches.slot(1), "?*");
        searches.truncate(2);
        const QString path =
            writeSetup("absent.cfg", instrument("GPIB0::2?::INSTR", resource, 1), fileSettings());

        openSetup(path);
        QCOMPARE(state().online, 0);
        QVERIFY(transcript().isEmpty());
        QVERIFY(m_program->ui.messages.isEmpty());
        // The file's values stay, so a connect from the Find Instrument dialog starts from them.
        QCOMPARE(settings(), fileSettings());
        QCOMPARE(searches.count(), 3);
        QCOMPARE(QByteArray(searches.slot(0)), QByteArray("GPIB0::2?::INSTR"));
        QCOMPARE(QByteArray(searches.slot(1)), QByteArray("ASRL?*"));

        // The Find Instrument dialog is open with the file's pattern first.
        QDialog *find = test::visiblePanel("FINDINSTR");
        QVERIFY(find);
        auto *field = find->findChild<QComboBox *>(QStringLiteral("FINDINSTR_PATTERN"));
        QVERIFY(field);
        QCOMPARE(field->currentText(), QStringLiteral("GPIB0::2?::INSTR"));
        QCOMPARE(field->itemText(1), QStringLiteral("ASRL?*"));
        QVERIFY(m_program->ui.messages.isEmpty());
        find->reject();
        QTRY_VERIFY(!find->isVisible());
    }

    void openFailedRead_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<bool>("corrupted");
        QTest::newRow("dtr_state missing")
            << QByteArray("dtr_state = 1\r\n") << QByteArray() << true;
        // 0x4B00 is 19200, so the number is right and only its notation is refused.
        QTest::newRow("baud in hexadecimal")
            << QByteArray("baud = 19200") << QByteArray("baud = 0x4B00") << false;
    }
    void openFailedRead() {
        // The fields read before the failure are put back too.
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, corrupted);
        QByteArray text = QByteArray::fromStdString(
            format_setup_text(instrument("USB?*", kUsb, 7), fileSettings()));
        // Without this check a changed file format would make replace() do nothing, and the test
        // would open an undamaged file.
        QVERIFY(text.contains(from));
        const QString path = writeText("damaged.cfg", text.replace(from, to));
        // Differs from the file's "USB?*", so a pattern that was read and not put back would be
        // noticed.
        std::strcpy(state().pattern, "GPIB?*");
        const SessionState stateBefore = state();
        const ConnectionSettings settingsBefore = settings();

        if (corrupted)
            m_program->ui.expectMessageBox(kErrorTitle, "Setup file corrupted.");
        openSetup(path);
        QCOMPARE(describe(state()), describe(stateBefore));
        QCOMPARE(settings(), settingsBefore);
        QVERIFY(transcript().isEmpty());
    }

    void settingsOnlyFile() {
        // The three settings sections, without the instrument.
        const QByteArray whole = QByteArray::fromStdString(
            format_setup_text(instrument("USB?*", kUsb, 7), fileSettings()));
        // Cuts away everything before the first settings section, which leaves a file that names
        // no instrument to connect to.
        const QString path =
            writeText("settings.cfg", whole.mid(whole.indexOf("[Generic Connection")));
        const ConnectionSettings settingsBefore = settings();

        m_program->ui.expectMessageBox(kErrorTitle, "Setup file corrupted.");
        openSetup(path);
        QCOMPARE(settings(), settingsBefore);
        QCOMPARE(state().online, 0);

        // Load Setup in the USB dialog takes it, serial fields included, and
        // refreshes the dialog; Cancel does not undo it.
        QCOMPARE(app().sessionLifecycle()->connect_to_resource(kUsb), 0);
        QCOMPARE(dialogControl<QSpinBox>("TMO_VALUE")->value(), int(settingsBefore.tmo_value));
        m_program->ui.expectFileDialog(FileDialogResult::ExistingFile, path);
        click("LOAD");
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(settings(), fileSettings());
        QCOMPARE(dialogControl<QSpinBox>("TMO_VALUE")->value(), 4321);
        QVERIFY(app().configDialog()->dialog());
        click("CANCEL");
        QCOMPARE(settings(), fileSettings());
        QCOMPARE(state().online, 0);
    }

    void loadSetupInvalidValue() {
        QByteArray text = QByteArray::fromStdString(
            format_setup_text(instrument("USB?*", kUsb, 7), fileSettings()));
        // The same spoilt baud line as in openFailedRead(), with another outcome: the Load button
        // does not put back what was read before it. tmo_value comes earlier in the file and so
        // keeps 4321, baud stays as it was, and the spin box still shows the old timeout.
        text.replace("baud = 19200", "baud = 0x4B00");
        const QString path = writeText("hex.cfg", text);
        const ConnectionSettings settingsBefore = settings();

        // Silent; the fields before the invalid one hold the file's values,
        // the dialog is not refreshed.
        QCOMPARE(app().sessionLifecycle()->connect_to_resource(kUsb), 0);
        m_program->ui.expectFileDialog(FileDialogResult::ExistingFile, path);
        click("LOAD");
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(settings().tmo_value, 4321u);
        QCOMPARE(settings().baud, settingsBefore.baud);
        QCOMPARE(dialogControl<QSpinBox>("TMO_VALUE")->value(), int(settingsBefore.tmo_value));
        click("CANCEL");
    }

    void saveAsThenOpen() {
        QCOMPARE(app().sessionLifecycle()->connect_to_resource(kSerial), 0);
        dialogControl<QSpinBox>("TMO_VALUE")->setValue(3100);
        click("OK");
        // Changed in the records, not in the dialog, so the file can be right only if saving takes
        // the records as they stand.
        std::strcpy(state().pattern, "ASRL?*INSTR");
        settings().replace_char = 0xFE;
        const SessionState saved = state();
        const ConnectionSettings savedSettings = settings();
        const QString startFolder = app().setupFolder();

        const QString path = m_program->profile().filePath("saved.cfg");
        m_program->ui.expectFileDialog(FileDialogResult::NewFile, path);
        ui().MENUMAIN_FILE_SAVE->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
        QVERIFY(QFile::exists(path));

        // Offline and changed, the file brings both records back.
        ui().MENUMAIN_INSTR_DISCONNECT->trigger();
        // Settings and pattern are overwritten first, so the old values can return only by way of
        // the file.
        settings() = ConnectionSettings{};
        std::strcpy(state().pattern, "other");
        openSetup(path);
        QCOMPARE(settings(), savedSettings);
        // The new connect may get another session handle, so the saved one is swapped for it in
        // the text; with handles 3 and 5, "vi=3" becomes "vi=5". The other fields, alias included,
        // must match as they are.
        QCOMPARE(describe(state()),
                 describe(saved).replace(QStringLiteral("vi=%1").arg(saved.vi),
                                         QStringLiteral("vi=%1").arg(state().vi)));
        QCOMPARE(transcript(), (QStringList{"Connect", "Disconnect", "Connect"}));

        // Each dialog started where the one before it ended.
        QCOMPARE(m_program->ui.fileRequests.size(), 2);
        checkRequest(m_program->ui.fileRequests[0], FileRequest::Mode::Save, startFolder);
        checkRequest(m_program->ui.fileRequests[1], FileRequest::Mode::Load, path);
    }

    void saveSetupFromDialog() {
        QCOMPARE(app().sessionLifecycle()->connect_to_resource("GPIB0::12::INSTR"), 0);
        // Set in the control and not accepted with OK, so the value reaches the file only because
        // the SAVE button collects the dialog's contents.
        dialogControl<QSpinBox>("TMO_VALUE")->setValue(7000);
        const QString path = m_program->profile().filePath("dialog.cfg");
        m_program->ui.expectFileDialog(FileDialogResult::NewFile, path);
        click("SAVE");
        QVERIFY(m_program->ui.verifyAllShown());
        QVERIFY(app().configDialog()->dialog());
        click("CANCEL");

        // The dialog's values went into the records and stay there after Cancel.
        QCOMPARE(settings().tmo_value, 7000u);
        SessionState read;
        ConnectionSettings readSettings;
        // Read back with the program's own reader into separate records, which out points into;
        // they must therefore outlive the call. The comparison with settings() then covers file
        // and record together.
        const SetupOutputs out{read.pattern, read.resource, &read.type, &readSettings};
        QCOMPARE(read_setup_file(QFile::encodeName(path).toStdString(), out, m_program->ui), 0);
        QCOMPARE(readSettings, settings());
        QCOMPARE(QByteArray(read.resource), QByteArray("GPIB0::12::INSTR"));
        QCOMPARE(read.type, uint16_t(VI_INTF_GPIB));

        // The next dialog, whichever command opens it, starts from that file.
        m_program->ui.expectFileDialog(FileDialogResult::NoFile);
        ui().MENUMAIN_FILE_OPEN->trigger();
        QCOMPARE(m_program->ui.fileRequests.last().startPath, path);
    }

    // Setup files are ".cfg" files whatever name was typed: Save Setup As
    // appends the extension to another one or none, and every later dialog
    // starts from the file written.
    void saveAppendsCfg_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::newRow("another extension") << "plain.txt"
                                           << "plain.txt.cfg";
        QTest::newRow("no extension") << "bench"
                                      << "bench.cfg";
        // ".5V" looks like an extension but is part of the name, so ".cfg" is added after it and
        // nothing is cut off.
        QTest::newRow("a dot in the name") << "bench-2.5V"
                                           << "bench-2.5V.cfg";
        QTest::newRow(".cfg") << "scope.cfg"
                              << "scope.cfg";
        // The extension is recognised whatever its case, so this name is not given a second one.
        QTest::newRow(".CFG, as the dialog lists it") << "SCOPE.CFG"
                                                      << "SCOPE.CFG";
    }
    void saveAppendsCfg() {
        QFETCH(QString, typed);
        QFETCH(QString, written);
        connectWithDialog(kUsb);
        const QString typedPath = m_program->profile().filePath(typed);
        const QString writtenPath = m_program->profile().filePath(written);
        m_program->ui.expectFileDialog(FileDialogResult::NewFile, typedPath);
        ui().MENUMAIN_FILE_SAVE->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
        QVERIFY(QFile::exists(writtenPath));
        if (typed != written)
            QVERIFY(!QFile::exists(typedPath));
        QCOMPARE(app().setupFolder(), writtenPath);
    }

    // A file without ".cfg" chosen for loading is not read: Open Setup
    // neither connects nor changes the records.
    void loadTakesOnlyCfg() {
        // The contents are valid and name an instrument that other tests connect to, so the ".txt"
        // in the name is the one reason to turn it down.
        const QString path = writeSetup(
            "gpib.txt", instrument("GPIB?*INSTR", "GPIB0::12::INSTR", 1), fileSettings());
        const SessionState stateBefore = state();
        const ConnectionSettings settingsBefore = settings();
        openSetup(path);
        QCOMPARE(describe(state()), describe(stateBefore));
        QCOMPARE(settings(), settingsBefore);
        QCOMPARE(state().online, 0);
        QVERIFY(transcript().isEmpty());
        QVERIFY(m_program->ui.messages.isEmpty());
    }

    // A save that fails says why, whichever command made it, and an
    // existing file stays as it was.
    void saveFailureShown_data() {
        QTest::addColumn<bool>("fromDialog");
        QTest::addColumn<bool>("diskFull");
        QTest::addColumn<QString>("reason");
        const QString missing = QString::fromLocal8Bit(std::strerror(ENOENT));
        // The limit set in the test is one on file size, and a write beyond it fails with EFBIG,
        // not with the ENOSPC of a full disk.
        const QString full = QString::fromLocal8Bit(std::strerror(EFBIG));
        QTest::newRow("Save Setup As, folder missing") << false << false << missing;
        QTest::newRow("Save Setup As, disk full") << false << true << full;
        QTest::newRow("Save Setup button, folder missing") << true << false << missing;
        QTest::newRow("Save Setup button, disk full") << true << true << full;
    }
    void saveFailureShown() {
        QFETCH(bool, fromDialog);
        QFETCH(bool, diskFull);
        QFETCH(QString, reason);
        // Disk-full rows save over a file that exists, to show that it survives; the others name a
        // folder that was never made, so the new file cannot be created.
        const QString path = diskFull ? writeText("old.cfg", "old contents")
                                      : m_program->profile().filePath("nowhere/new.cfg");
        // The SAVE button sits in the configuration dialog, so its rows leave the dialog open; the
        // menu command is used with a session running.
        if (fromDialog)
            QCOMPARE(app().sessionLifecycle()->connect_to_resource(kSerial), 0);
        else
            connectWithDialog(kSerial);
        m_program->ui.expectFileDialog(
            diskFull ? FileDialogResult::ExistingFile : FileDialogResult::NewFile, path);
        m_program->ui.expectMessageBox(kErrorTitle, reason);
        {
            // Room for a part of the file only.
            std::optional<test::FileSizeLimit> full;
            // The limit is in force just within this block: the optional creates it for the
            // disk-full rows and destroys it at the closing brace, before the checks and before
            // cleanup() stops the program.
            if (diskFull)
                full.emplace(100);
            if (fromDialog)
                click("SAVE");
            else
                ui().MENUMAIN_FILE_SAVE->trigger();
        }
        QVERIFY(m_program->ui.verifyAllShown());
        // "old contents" has 12 bytes; a file cut short or partly overwritten by the new text
        // would show another size.
        if (diskFull)
            QCOMPARE(QFile(path).size(), qint64(12));
        // A failed save must not leave its temporary file behind in the folder.
        QCOMPARE(QDir(m_program->profile().path()).entryList({"*.tmp-*"}, QDir::Files),
                 QStringList{});
        if (fromDialog)
            click("CANCEL");
    }

    void nothingChosen() {
        connectWithDialog(kUsb);
        const SessionState stateBefore = state();
        const ConnectionSettings settingsBefore = settings();
        const QString folder = app().setupFolder();
        // Neither command may change anything, the starting path included: without a chosen file
        // it stays where it was.
        m_program->ui.expectFileDialog(FileDialogResult::NoFile);
        ui().MENUMAIN_FILE_OPEN->trigger();
        m_program->ui.expectFileDialog(FileDialogResult::NoFile);
        ui().MENUMAIN_FILE_SAVE->trigger();
        QVERIFY(m_program->ui.verifyAllShown());
        QCOMPARE(describe(state()), describe(stateBefore));
        QCOMPARE(settings(), settingsBefore);
        QCOMPARE(app().setupFolder(), folder);
        QCOMPARE(m_program->ui.fileRequests.size(), 2);
    }

    void fileGoneBeforeRead() {
        // Chosen, then gone: nothing shown, nothing changed.
        const SessionState stateBefore = state();
        const ConnectionSettings settingsBefore = settings();
        // No file of this name was written; the ".cfg" keeps it from being turned down for its
        // extension, so the failure is that of the read.
        openSetup(m_program->profile().filePath("vanished.cfg"));
        QCOMPARE(describe(state()), describe(stateBefore));
        QCOMPARE(settings(), settingsBefore);
        QVERIFY(m_program->ui.messages.isEmpty());
    }
};

QTEST_MAIN(TestAppSetupFile)
#include "tst_app_setupfile.moc"
