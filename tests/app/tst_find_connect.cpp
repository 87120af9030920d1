// From Instrument > Connect to online through the running program: the Find
// Instrument dialog opens with the newest pattern and its first scan, OK leads
// to the configuration dialog of the chosen interface and from there online.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "App.h"
#include "ConfigDialog.h"
#include "FindInstr.h"
#include "MainWindow.h"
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
    QDialog *findDialog() const {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("FINDINSTR") && w->isVisible())
                return qobject_cast<QDialog *>(w);
        }
        return nullptr;
    }
    template <class W>
    W *findControl(const char *name) const {
        QDialog *dialog = findDialog();
        return dialog ? dialog->findChild<W *>(QLatin1String(name)) : nullptr;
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
        auto *field = findControl<QComboBox>("FINDINSTR_PATTERN");
        QVERIFY(field);
        QCOMPARE(field->currentText(), QStringLiteral("?*"));
        auto *list = findControl<QTreeWidget>("FINDINSTR_LIST");
        QVERIFY(list->topLevelItemCount() > 3);
        QCOMPARE(findControl<QLineEdit>("FINDINSTR_RESOURCE")->text(),
                 QStringLiteral("GPIB0::12::INSTR"));
        // The main window takes no input meanwhile.
        QVERIFY(QApplication::activeModalWidget() == findDialog());

        QTest::mouseClick(findControl<QPushButton>("FINDINSTR_OK"), Qt::LeftButton);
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
        auto *field = findControl<QComboBox>("FINDINSTR_PATTERN");
        field->setFocus();
        field->lineEdit()->selectAll();
        QTest::keyClicks(field, "ASRL?*");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(findControl<QLineEdit>("FINDINSTR_RESOURCE")->text(),
                 QStringLiteral("ASRL1::INSTR"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!findDialog());
        QVERIFY(!m_app->configDialog()->dialog());
        QCOMPARE(m_app->sessionState().online, 0);
        QCOMPARE(transcript(), QStringList{});
        QCOMPARE(QString::fromLatin1(m_app->searchHistory().slot(0)), QStringLiteral("ASRL?*"));
        QCOMPARE(QString::fromLatin1(m_app->searchHistory().slot(1)), QStringLiteral("?*"));

        // Opened again: the newest pattern is scanned.
        openFindDialog();
        QCOMPARE(findControl<QComboBox>("FINDINSTR_PATTERN")->currentText(),
                 QStringLiteral("ASRL?*"));
        QCOMPARE(findControl<QTreeWidget>("FINDINSTR_LIST")->topLevelItemCount(), 1);
        QTest::mouseClick(findControl<QPushButton>("FINDINSTR_CANCEL"), Qt::LeftButton);
        QTRY_VERIFY(!findDialog());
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
