// Writing commands and reading answers through the real command row (combo
// box, Write, Read, Bytes, transcript view) against simulated instruments,
// behind the VISA recorder, which shows the bytes written and the reads asked.
#include <dlfcn.h>

#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include "CommandHistory.h"
#include "CommandTerminal.h"
#include "RecordingUiServices.h"
#include "Transcript.h"
#include "TranscriptLines.h"
#include "VisaLibrary.h"

using namespace parlanto;

namespace {

// The recorder's entry points, found in the library the binding loaded.
struct Recorder {
    const char *(*calls)() = nullptr;
    void (*clear)() = nullptr;
    void (*afterWrite)(void (*hook)(void *), void *data) = nullptr;

    bool bind(const std::string &path) {
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle)
            return false;
        calls = reinterpret_cast<decltype(calls)>(dlsym(handle, "recorder_calls"));
        clear = reinterpret_cast<decltype(clear)>(dlsym(handle, "recorder_clear"));
        afterWrite = reinterpret_cast<decltype(afterWrite)>(dlsym(handle, "recorder_after_write"));
        dlclose(handle);
        return calls && clear && afterWrite;
    }
    // The recorded reads, writes and flushes, without the session number.
    QStringList io() const {
        QStringList lines;
        for (const QString &line : QString::fromLatin1(calls()).split('\n', Qt::SkipEmptyParts)) {
            static const QRegularExpression call(
                QStringLiteral("^(viWrite|viRead|viFlush)\\(\\d+, "));
            const QRegularExpressionMatch m = call.match(line);
            if (m.hasMatch())
                lines << m.captured(1) + '(' + line.mid(m.capturedLength());
        }
        return lines;
    }
};

QString hex(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString writeCall(const QByteArray &bytes) {
    return QStringLiteral("viWrite(%1: %2)").arg(bytes.size()).arg(hex(bytes));
}

QString readCall(int count) {
    return QStringLiteral("viRead(%1)").arg(count);
}

}  // namespace

class TestCommandTerminal : public QObject {
    Q_OBJECT

    VisaLibrary m_visa;
    Recorder m_recorder;
    ViSession m_rm = VI_NULL;

    std::unique_ptr<test::RecordingUiServices> m_ui;
    std::unique_ptr<QWidget> m_window;
    QComboBox *m_command = nullptr;
    QPushButton *m_write = nullptr;
    QPushButton *m_read = nullptr;
    QSpinBox *m_bytes = nullptr;
    QListView *m_log = nullptr;
    std::unique_ptr<Transcript> m_transcript;
    std::unique_ptr<CommandHistory> m_history;
    std::unique_ptr<CommandTerminal> m_terminal;
    SessionState m_state;
    ConnectionSettings m_settings;

    // Opens `resource` as the program's session, with a short time-out.
    void open(const char *resource, bool termcharEnabled = true) {
        ViSession vi = VI_NULL;
        QCOMPARE(m_visa.viOpen(m_rm, resource, VI_NO_LOCK, 2000, &vi), VI_SUCCESS);
        m_visa.viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300);
        m_visa.viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, termcharEnabled ? VI_TRUE : VI_FALSE);
        // An instrument keeps its state for the process: drop what an earlier
        // test left unread.
        m_visa.viClear(vi);
        m_state.vi = vi;
        m_state.online = 1;
        m_recorder.clear();
    }

    QStringList transcript() const { return test::transcriptLines(*m_transcript->model()); }

    QStringList history() const {
        QStringList entries;
        for (int i = 0; i < m_history->count(); ++i)
            entries << m_history->entry(i);
        return entries;
    }

    QStringList listItems() const {
        QStringList items;
        for (int i = 0; i < m_command->count(); ++i)
            items << m_command->itemText(i);
        return items;
    }

    QString description(ViStatus status) {
        ViChar text[256] = {};
        m_visa.viStatusDesc(m_state.vi, status, text);
        return QString::fromLatin1(text);
    }

    void type(const QString &text) {
        m_command->lineEdit()->clear();
        QTest::keyClicks(m_command->lineEdit(), text);
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_visa.load(), m_visa.lastError().c_str());
        QVERIFY2(m_recorder.bind(m_visa.path()), "the VISA recorder is not bound");
        QCOMPARE(m_visa.viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void cleanupTestCase() { m_visa.viClose(m_rm); }

    void init() {
        m_ui = std::make_unique<test::RecordingUiServices>();
        m_window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(m_window.get());
        m_log = new QListView;
        m_command = new QComboBox;
        m_write = new QPushButton(QStringLiteral("Write"));
        m_read = new QPushButton(QStringLiteral("Read"));
        m_bytes = new QSpinBox;
        for (QWidget *w :
             std::initializer_list<QWidget *>{m_log, m_command, m_write, m_read, m_bytes})
            layout->addWidget(w);
        m_bytes->setRange(1, int(kResponseBufferSize));
        m_bytes->setValue(int(kResponseBufferSize));
        prepare_command_line(m_command);

        m_transcript = std::make_unique<Transcript>(m_log, m_command);
        m_history = std::make_unique<CommandHistory>();
        m_history->attach(m_command);
        m_state = SessionState{};
        m_settings = ConnectionSettings{};
        m_terminal = std::make_unique<CommandTerminal>(
            TerminalContext{m_visa, m_state, m_settings, *m_ui, *m_transcript, *m_history,
                            m_command, m_bytes, QString()});
        // Wired as the main window wires them.
        connect(m_write, &QPushButton::clicked, m_terminal.get(),
                [this] { m_terminal->cb_write(); });
        connect(m_read, &QPushButton::clicked, m_terminal.get(), [this] { m_terminal->cb_read(); });
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_command->setFocus();
    }
    void cleanup() {
        if (m_state.vi != VI_NULL)
            m_visa.viClose(m_state.vi);
        m_terminal.reset();
        m_history.reset();
        m_transcript.reset();
        m_window.reset();
        QVERIFY(m_ui->verifyAllShown());
        // Every wait cursor shown was hidden again.
        QCOMPARE(m_ui->waitCursorChanges.count(true), m_ui->waitCursorChanges.count(false));
    }

    // What the instrument receives for what is typed; nothing is appended.
    void escapes_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("line feed") << "MEAS\\n" << QByteArray("MEAS\n", 5);
        QTest::newRow("unknown escape") << "A\\qB" << QByteArray("A?B");
        QTest::newRow("final backslash") << "A\\" << QByteArray("A\0", 2);
        QTest::newRow("table") << "\\\\\\a\\b\\f\\n\\r\\t\\v" << QByteArray("\\\a\b\f\n\r\t\v");
        QTest::newRow("upper case is no escape") << "\\N\\R" << QByteArray("??");
        QTest::newRow("no numeric escapes") << "\\x41\\0" << QByteArray("?41?");
        QTest::newRow("250 backslashes") << QString(250, '\\') << QByteArray(125, '\\');
        QTest::newRow("249 backslashes")
            << QString(249, '\\') << QByteArray(124, '\\') + QByteArray(1, '\0');
    }
    void escapes() {
        QFETCH(QString, typed);
        QFETCH(QByteArray, written);
        open("GPIB0::3::INSTR");
        type(typed);
        QTest::keyClick(m_command->lineEdit(), Qt::Key_Return);
        QCOMPARE(m_recorder.io(), QStringList{writeCall(written)});
        QCOMPARE(transcript(), QStringList{"OUT " + typed});
        QCOMPARE(history(), QStringList{typed});
        QCOMPARE(m_command->currentText(), typed);
    }

    void emptyCommandWritesNothing() {
        open("GPIB0::3::INSTR");
        m_history->remember_command("*RST");
        QTest::mouseClick(m_write, Qt::LeftButton);
        QCOMPARE(m_recorder.io(), QStringList{"viWrite(0: )"});
        QCOMPARE(transcript(), QStringList{"OUT "});
        QCOMPARE(history(), QStringList{"*RST"});
    }

    void autoQuery_data() {
        QTest::addColumn<bool>("autoquery");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("entries");
        const QString idn = QStringLiteral("IN Ostvale Instruments,BM-1000,OV000300,1.00<CR><LF>");
        QTest::newRow("query") << true << "*IDN?" << QStringList{"OUT *IDN?", idn};
        QTest::newRow("question mark in the middle")
            << true << "*IDN?;*RST" << QStringList{"OUT *IDN?;*RST", idn};
        QTest::newRow("no question mark") << true << "*RST" << QStringList{"OUT *RST"};
        // Only what is typed counts, not the '?' that an unknown escape sends.
        QTest::newRow("escaped question mark") << true << "*RST\\q" << QStringList{"OUT *RST\\q"};
        QTest::newRow("auto-query off") << false << "*IDN?" << QStringList{"OUT *IDN?"};
    }
    void autoQuery() {
        QFETCH(bool, autoquery);
        QFETCH(QString, command);
        QFETCH(QStringList, entries);
        open("GPIB0::3::INSTR");
        m_settings.autoquery = autoquery ? 1 : 0;
        m_bytes->setValue(1000);
        type(command);
        QTest::keyClick(m_command->lineEdit(), Qt::Key_Enter, Qt::KeypadModifier);
        QByteArray written = command.toLatin1();
        written.replace("\\q", "?");
        QStringList io{writeCall(written)};
        if (entries.size() > 1)
            io << readCall(1000);
        QCOMPARE(m_recorder.io(), io);
        QCOMPARE(transcript(), entries);
        QCOMPARE(history(), QStringList{command});
        QCOMPARE(m_window->focusWidget(), m_command);
    }

    // Only the write decides whether a query enters the history.
    void timedOutQueryEntersHistory() {
        open("GPIB0::3::INSTR");
        m_settings.autoquery = 1;
        type("NOREPLY?");
        QTest::mouseClick(m_write, Qt::LeftButton);
        QCOMPARE(transcript(),
                 (QStringList{"OUT NOREPLY?", "IN ", "ERR " + description(VI_ERROR_TMO)}));
        QCOMPARE(history(), QStringList{"NOREPLY?"});
    }

    // A resource another program holds refuses the write: the output buffer
    // is flushed, the error logged, no read follows, the history stays.
    void failedWrite() {
        open("GPIB0::7::INSTR");
        m_settings.autoquery = 1;
        m_history->remember_command("*RST");
        type("*IDN?");
        QTest::keyClick(m_command->lineEdit(), Qt::Key_Return);
        QCOMPARE(m_recorder.io(), (QStringList{writeCall("*IDN?"), "viFlush(32)"}));
        QCOMPARE(transcript(),
                 (QStringList{"OUT *IDN?", "ERR " + description(VI_ERROR_RSRC_LOCKED)}));
        QCOMPARE(history(), QStringList{"*RST"});
        QCOMPARE(m_command->currentText(), QString("*IDN?"));
    }

    // The keyboard's keys arrive at the combo box, where the focus rests; a
    // key sent to its line edit must act the same, and only once.
    void onlyPlainEnterSends_data() {
        QTest::addColumn<bool>("toLineEdit");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("sends");
        const struct {
            const char *name;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            bool sends;
        } keys[] = {
            {"Return", Qt::Key_Return, Qt::NoModifier, true},
            {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true},
            {"Shift+Return", Qt::Key_Return, Qt::ShiftModifier, false},
            {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false},
            {"Ctrl+Enter", Qt::Key_Enter, Qt::ControlModifier, false},
            {"Tab", Qt::Key_Tab, Qt::NoModifier, false},
        };
        for (bool toLineEdit : {false, true}) {
            for (const auto &k : keys) {
                QTest::addRow("%s to the %s", k.name, toLineEdit ? "line edit" : "combo box")
                    << toLineEdit << int(k.key) << int(k.modifiers) << k.sends;
            }
        }
    }
    void onlyPlainEnterSends() {
        QFETCH(bool, toLineEdit);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, sends);
        open("GPIB0::3::INSTR");
        QWidget *target = toLineEdit ? static_cast<QWidget *>(m_command->lineEdit()) : m_command;
        QTest::keyClicks(target, "*RST");
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(m_recorder.io(), sends ? QStringList{writeCall("*RST")} : QStringList{});
        QCOMPARE(transcript(), sends ? QStringList{"OUT *RST"} : QStringList{});
    }

    // Up and Down after sending, as in a shell: Up from the newest entry back
    // through older ones, Down forward again and back to the typed text.
    void historyKeys_data() {
        QTest::addColumn<bool>("toLineEdit");
        QTest::newRow("keys to the combo box") << false;
        QTest::newRow("keys to the line edit") << true;
    }
    void historyKeys() {
        QFETCH(bool, toLineEdit);
        open("GPIB0::3::INSTR");
        QWidget *target = toLineEdit ? static_cast<QWidget *>(m_command->lineEdit()) : m_command;
        auto press = [&](Qt::Key key) {
            QTest::keyClick(target, key);
            return m_command->currentText();
        };
        for (const char *command : {"*RST", "MEAS?", "*IDN?"}) {
            type(command);
            QTest::keyClick(target, Qt::Key_Return);
        }
        QCOMPARE(history(), (QStringList{"*IDN?", "MEAS?", "*RST"}));
        QCOMPARE(m_command->currentText(), QString("*IDN?"));
        QCOMPARE(press(Qt::Key_Up), QString("MEAS?"));
        QCOMPARE(press(Qt::Key_Up), QString("*RST"));
        QCOMPARE(press(Qt::Key_Up), QString("*RST"));  // the oldest stays
        QCOMPARE(press(Qt::Key_Down), QString("MEAS?"));
        QCOMPARE(press(Qt::Key_Down), QString("*IDN?"));
        QCOMPARE(press(Qt::Key_Down), QString("*IDN?"));

        // A browsed entry sent again is the newest: Up starts from it.
        QCOMPARE(press(Qt::Key_Up), QString("MEAS?"));
        QTest::keyClick(target, Qt::Key_Return);
        QCOMPARE(history(), (QStringList{"MEAS?", "*IDN?", "*RST"}));
        QCOMPARE(press(Qt::Key_Up), QString("*IDN?"));
        QCOMPARE(press(Qt::Key_Up), QString("*RST"));

        // Text being typed: Up shows the newest entry, Down past it brings
        // the typed text back.
        type("VOLT 2");
        QCOMPARE(press(Qt::Key_Up), QString("MEAS?"));
        QCOMPARE(press(Qt::Key_Up), QString("*IDN?"));
        QCOMPARE(press(Qt::Key_Down), QString("MEAS?"));
        QCOMPARE(press(Qt::Key_Down), QString("VOLT 2"));
        QCOMPARE(press(Qt::Key_Down), QString("VOLT 2"));
        // Nothing was written by browsing.
        QCOMPARE(m_recorder.io().size(), 4);
    }

    // A query (write and read) shows the wait cursor once, and so does a
    // write that fails.
    void oneWaitCursorPerCommand_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<int>("calls");
        QTest::newRow("query") << QByteArray("GPIB0::3::INSTR") << 2;
        QTest::newRow("failed write") << QByteArray("GPIB0::7::INSTR") << 2;
    }
    void oneWaitCursorPerCommand() {
        QFETCH(QByteArray, resource);
        QFETCH(int, calls);
        open(resource.constData());
        m_settings.autoquery = 1;
        type("MEAS?");
        QTest::keyClick(m_command, Qt::Key_Return);
        QCOMPARE(m_recorder.io().size(), calls);
        QCOMPARE(m_ui->waitCursorChanges, (QList<bool>{true, false}));
    }

    // With "*IDN?" in the history, "*idn?" is what is logged, written and
    // remembered, on Enter and on Write, also when the write fails.
    void typedCaseIsKept_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<bool>("byEnter");
        QTest::addColumn<QStringList>("history");
        QTest::newRow("Enter") << QByteArray("GPIB0::3::INSTR") << true
                               << QStringList{"*idn?", "*IDN?"};
        QTest::newRow("Write") << QByteArray("GPIB0::3::INSTR") << false
                               << QStringList{"*idn?", "*IDN?"};
        QTest::newRow("Enter, failed write")
            << QByteArray("GPIB0::7::INSTR") << true << QStringList{"*IDN?"};
    }
    void typedCaseIsKept() {
        QFETCH(QByteArray, resource);
        QFETCH(bool, byEnter);
        QFETCH(QStringList, history);
        open(resource.constData());
        m_history->remember_command("*IDN?");
        type("*idn?");
        if (byEnter)
            QTest::keyClick(m_command->lineEdit(), Qt::Key_Return);
        else
            QTest::mouseClick(m_write, Qt::LeftButton);
        QCOMPARE(m_recorder.io().value(0), writeCall("*idn?"));
        QCOMPARE(transcript().value(0), QString("OUT *idn?"));
        QCOMPARE(this->history(), history);
        QCOMPARE(listItems(), history);
        QCOMPARE(m_command->currentText(), QString("*idn?"));
        // Leaving the field does not change it either.
        m_write->setFocus();
        QCOMPARE(m_command->currentText(), QString("*idn?"));
    }

    // Completion proposes the rest of a history entry; Enter sends what the
    // field shows and leaves it there.
    void completionProposesOnly() {
        open("GPIB0::3::INSTR");
        m_history->remember_command("MEAS?");
        m_command->lineEdit()->clear();
        QTest::keyClicks(m_command, "me");
        const QString shown = m_command->currentText();
        QCOMPARE(shown.toUpper(), QString("MEAS?"));
        QTest::keyClick(m_command, Qt::Key_Return);
        QCOMPARE(m_recorder.io().value(0), writeCall(shown.toLatin1()));
        QCOMPARE(m_command->currentText(), shown);
    }

    // Replies read with Read after the command was written (auto-query off).
    void replies_data() {
        QTest::addColumn<QByteArray>("resource");
        QTest::addColumn<bool>("termchar");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("CR LF") << QByteArray("GPIB0::3::INSTR") << true << "MEAS?" << 100
                               << QStringList{"IN 1.234E+00<CR><LF>"};
        // The rest of a long reply stays for the next Read.
        QTest::newRow("cut at Bytes") << QByteArray("GPIB0::12::INSTR") << true << "LONG?" << 12
                                      << QStringList{"IN 0123456789AB", "IN CDEFGHIJ<LF>"};
        QTest::newRow("0x00 shown whole") << QByteArray("GPIB0::12::INSTR") << false << "DATA:BIN?"
                                          << 100 << QStringList{"IN <00><FF>A<LF>B<00><LF>"};
        QTest::newRow("time-out without data") << QByteArray("GPIB0::3::INSTR") << true << "*RST"
                                               << 100 << QStringList{"IN ", "ERR (time-out)"};
    }
    void replies() {
        QFETCH(QByteArray, resource);
        QFETCH(bool, termchar);
        QFETCH(QString, command);
        QFETCH(int, bytes);
        QFETCH(QStringList, entries);
        open(resource.constData(), termchar);
        entries.replaceInStrings("(time-out)", description(VI_ERROR_TMO));
        m_bytes->setValue(bytes);
        type(command);
        QTest::mouseClick(m_write, Qt::LeftButton);
        QStringList io{writeCall(command.toLatin1())};
        for (const QString &entry : entries) {
            if (entry.startsWith("IN ")) {
                QTest::mouseClick(m_read, Qt::LeftButton);
                io << readCall(bytes);
            }
        }
        QCOMPARE(transcript(), QStringList{"OUT " + command} + entries);
        QCOMPARE(m_recorder.io(), io);
        // Every blocking call ran under the wait cursor.
        QCOMPARE(m_ui->waitCursorChanges.size(), 2 * io.size());
        QVERIFY(!m_ui->waitCursorChanges.isEmpty() && m_ui->waitCursorChanges.first());
    }

    // A read that ends in a time-out keeps the bytes that arrived in the
    // response buffer; the description of the failure goes only to the
    // transcript.
    void timedOutReadKeepsItsData() {
        open("ASRL1::INSTR", false);
        m_visa.viSetAttribute(m_state.vi, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE);
        m_settings.autoquery = 1;
        type("*IDN?\\n");
        QTest::keyClick(m_command->lineEdit(), Qt::Key_Return);
        QCOMPARE(transcript(), (QStringList{"OUT *IDN?\\n",
                                            "IN Ostvale Instruments,PS-3005,OV000042,1.00<CR><LF>",
                                            "ERR " + description(VI_ERROR_TMO)}));
        QCOMPARE(QByteArray(m_terminal->responseBuffer()),
                 QByteArray("Ostvale Instruments,PS-3005,OV000042,1.00\r\n"));
    }

    // A full-size binary reply: every byte escaped up to the display limit,
    // the last few copied plain where no escape fits (a 0x00 ends the text).
    void fullSizeBinaryReplies_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("0x00") << "ZEROS?" << QByteArray("<00>").repeated(51199);
        QTest::newRow("0xFF") << "ONES?"
                              << QByteArray("<FF>").repeated(51199) + QByteArray(3, '\xFF');
    }
    void fullSizeBinaryReplies() {
        QFETCH(QString, query);
        QFETCH(QByteArray, shown);
        open("GPIB0::3::INSTR", false);
        m_settings.autoquery = 1;
        type(query);
        QTest::keyClick(m_command->lineEdit(), Qt::Key_Return);
        QCOMPARE(m_recorder.io(),
                 (QStringList{writeCall(query.toLatin1()), readCall(int(kResponseBufferSize))}));
        const TranscriptModel &model = *m_transcript->model();
        QCOMPARE(model.count(), 2);
        QCOMPARE(model.kind(1), EntryKind::IN);
        const std::string_view text = model.text(1);
        QCOMPARE(QByteArray(text.data(), qsizetype(text.size())), shown);
        // The line feed after the data waits for the next read.
        QTest::mouseClick(m_read, Qt::LeftButton);
        QCOMPARE(transcript().last(), QString("IN <CR><LF>"));
    }

    // The session goes away between the write and the read of a query: the
    // read's failure is logged (a closed session cannot describe it), and the
    // terminal goes on working.
    void sessionGoneBeforeRead() {
        open("GPIB0::3::INSTR");
        m_settings.autoquery = 1;
        const ViSession vi = m_state.vi;
        struct Closer {
            VisaLibrary *visa;
            ViSession vi;
        } closer{&m_visa, vi};
        m_recorder.afterWrite(
            [](void *data) {
                auto *c = static_cast<Closer *>(data);
                c->visa->viClose(c->vi);
            },
            &closer);
        type("*IDN?");
        QTest::keyClick(m_command->lineEdit(), Qt::Key_Return);
        m_recorder.afterWrite(nullptr, nullptr);
        m_state.vi = VI_NULL;
        const QString gone = QStringLiteral("Unknown error.");
        QCOMPARE(transcript(), (QStringList{"OUT *IDN?", "IN ", "ERR " + gone}));
        QCOMPARE(history(), QStringList{"*IDN?"});
        m_state.vi = vi;
        QTest::mouseClick(m_write, Qt::LeftButton);
        QCOMPARE(transcript().mid(3), (QStringList{"OUT *IDN?", "ERR " + gone}));
        m_state.vi = VI_NULL;
    }
};

QTEST_MAIN(TestCommandTerminal)
#include "tst_command_terminal.moc"
