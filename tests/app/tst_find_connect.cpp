// From Instrument > Connect to online through the running program: the Find
// Instrument dialog opens with the newest pattern and its first scan, OK leads
// to the configuration dialog of the chosen interface and from there online.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "App.h"
#include "ConfigDialog.h"
#include "FindInstr.h"
#include "MainWindow.h"
#include "PanelControls.h"
#include "RecordingUiServices.h"
#include "TemporaryProfile.h"
#include "ui_MAIN.h"

using namespace parlanto;

class TestFindConnect : public QObject {
    Q_OBJECT

    QScopedPointer<test::TemporaryProfile> m_dir;
    std::unique_ptr<test::RecordingUiServices> m_ui;
    std::unique_ptr<App> m_app;

    Ui::MAIN &ui() { return m_app->mainWindow()->ui(); }

    // The open Find Instrument dialog, found as a user finds it: a window.
    QDialog *findDialog() const { return test::visiblePanel("FINDINSTR"); }
    template <class W>
    W *findControl(const char *name) const {
        return test::panelControl<W>(findDialog(), name);
    }

    QStringList transcript() const {
        QStringList lines;
        const TranscriptModel &model = *m_app->transcript()->model();
        for (int i = 0; i < model.count(); ++i) {
            const std::string_view text = model.text(i);
            lines << QString::fromLatin1(text.data(), qsizetype(text.size()));
        }
        return lines;
    }

    void openFindDialog() {
        ui().MENUMAIN_INSTR_CONNECT->trigger();
        QVERIFY(findDialog());
        QVERIFY(QTest::qWaitForWindowActive(findDialog()));
    }

private slots:
    void init() {
        m_dir.reset(new test::TemporaryProfile);
        m_ui = std::make_unique<test::RecordingUiServices>();
        m_app = std::make_unique<App>(*m_ui);
        QCOMPARE(m_app->startUp("parlanto"), 0);
    }
    void cleanup() {
        m_app->cb_menu_exit();
        m_app->shutDown();
        m_app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!findDialog());
        QVERIFY(m_ui->messages.isEmpty());
    }

    void connectFromTheMenuToOnline() {
        openFindDialog();
        // A first start scans "?*": the first free instrument is chosen.
        auto *field = findControl<QComboBox>("PATTERN");
        QVERIFY(field);
        QCOMPARE(field->currentText(), QStringLiteral("?*"));
        auto *list = findControl<QTreeWidget>("LIST");
        QVERIFY(list->topLevelItemCount() > 3);
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("GPIB0::12::INSTR"));
        // The main window takes no input meanwhile.
        QVERIFY(QApplication::activeModalWidget() == findDialog());

        QTest::mouseClick(findControl<QPushButton>("OK"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());
        QCOMPARE(QString::fromLatin1(m_app->sessionState().pattern), QStringLiteral("?*"));
        QCOMPARE(QString::fromLatin1(m_app->sessionState().resource),
                 QStringLiteral("GPIB0::12::INSTR"));

        // The GPIB configuration dialog, then online.
        QDialog *config = m_app->configDialog()->dialog();
        QVERIFY(config);
        QCOMPARE(config->objectName(), QStringLiteral("GPIBCONF"));
        QTest::mouseClick(config->findChild<QPushButton *>("GPIBCONF_OK"), Qt::LeftButton);
        QTRY_VERIFY(!m_app->configDialog()->dialog());
        QCOMPARE(m_app->sessionState().online, 1);
        QCOMPARE(m_app->mainWindow()->windowTitle(), QStringLiteral("dmm - Instrument Parlanto"));
        QCOMPARE(transcript(), QStringList{"Connect"});
        QVERIFY(!ui().MENUMAIN_INSTR_CONNECT->isEnabled());
    }

    void cancelLeavesOfflineAndKeepsPatterns() {
        openFindDialog();
        auto *field = findControl<QComboBox>("PATTERN");
        field->setFocus();
        field->lineEdit()->selectAll();
        QTest::keyClicks(field, "ASRL?*");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("ASRL1::INSTR"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!findDialog());
        QVERIFY(!m_app->configDialog()->dialog());
        QCOMPARE(m_app->sessionState().online, 0);
        QCOMPARE(transcript(), QStringList{});
        QCOMPARE(QString::fromLatin1(m_app->searchHistory().slot(0)), QStringLiteral("ASRL?*"));
        QCOMPARE(QString::fromLatin1(m_app->searchHistory().slot(1)), QStringLiteral("?*"));

        // Opened again: the newest pattern is scanned.
        openFindDialog();
        QCOMPARE(findControl<QComboBox>("PATTERN")->currentText(), QStringLiteral("ASRL?*"));
        QCOMPARE(findControl<QTreeWidget>("LIST")->topLevelItemCount(), 1);
        QTest::mouseClick(findControl<QPushButton>("CANCEL"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());
    }

    // The program's one job with the keyboard only: each key goes where the
    // keyboard's keys go, to the open menu or else to the active window's
    // focus widget.
    void keyboardOnlyFromFindToAnswer() {
        const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QWidget *target = QApplication::activePopupWidget();
            if (!target) {
                QWidget *window = QApplication::activeWindow();
                QVERIFY2(window, "no window takes the key");
                target = window->focusWidget() ? window->focusWidget() : window;
            }
            QTest::keyClick(target, key, modifiers);
        };
        QMainWindow *window = m_app->mainWindow();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));

        // Alt+I opens the Instrument menu; Return picks its first item, Connect.
        press(Qt::Key_I, Qt::AltModifier);
        QTRY_VERIFY(QApplication::activePopupWidget());
        press(Qt::Key_Return);
        QTRY_VERIFY(findDialog());
        QTRY_COMPARE(QApplication::activeWindow(), findDialog());
        QCOMPARE(findControl<QLineEdit>("RESOURCE")->text(), QStringLiteral("GPIB0::12::INSTR"));

        // Alt+O is OK; Return takes the configuration dialog's default, OK.
        press(Qt::Key_O, Qt::AltModifier);
        QTRY_VERIFY(!findDialog());
        QDialog *config = m_app->configDialog()->dialog();
        QVERIFY(config);
        QTRY_COMPARE(QApplication::activeWindow(), config);
        press(Qt::Key_Return);
        QTRY_VERIFY(!m_app->configDialog()->dialog());
        QCOMPARE(m_app->sessionState().online, 1);

        // The offscreen platform has no window manager to hand the activation
        // back to the main window; there the focus is on the command line.
        window->activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), window);
        QCOMPARE(window->focusWidget(), ui().MAIN_COMMAND);
        QTest::keyClicks(window->focusWidget(), "*IDN?");
        press(Qt::Key_Return);
        press(Qt::Key_Tab);
        QCOMPARE(window->focusWidget(), ui().MAIN_WRITE);
        press(Qt::Key_Tab);
        QCOMPARE(window->focusWidget(), ui().MAIN_READ);
        press(Qt::Key_Space);
        QCOMPARE(transcript(), (QStringList{"Connect", "*IDN?",
                                            "Ostvale Instruments,DM-3065,OV000123,1.02<LF>"}));
        QCOMPARE(m_app->commandHistory().entry(0), QString("*IDN?"));
    }

    void helpOpensTheDialogsTopic() {
        openFindDialog();
        QTest::keyClick(findDialog(), Qt::Key_F1);
        QCOMPARE(m_ui->helpRequests.size(), 1);
        QCOMPARE(m_ui->helpRequests[0].helpFile, m_app->helpFile());
        QCOMPARE(m_ui->helpRequests[0].data, 10);
        QVERIFY(findDialog());
    }
};

QTEST_MAIN(TestFindConnect)
#include "tst_find_connect.moc"
