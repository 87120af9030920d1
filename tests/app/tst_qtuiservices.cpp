// The program's own message box: a VISA description or a file name that looks like
// markup is shown as typed.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include "QtUiServices.h"

class TestQtUiServices : public QObject {
    Q_OBJECT

private slots:
    void messageBoxShowsPlainText_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("tags") << "Cannot open <b>C:\\setups\\a.cfg</b>";
        QTest::newRow("entity and line break") << "A &amp; B<br>second";
        QTest::newRow("rich text start") << "<html><i>Timeout</i> expired.</html>";
    }

    void messageBoxShowsPlainText() {
        QFETCH(QString, text);
        parlanto::QtUiServices ui;
        QString shownText;
        Qt::TextFormat format = Qt::AutoText;
        QTimer poll;
        // The box runs its own loop; look at it once it is up, then close it.
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            poll.stop();
            if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
                shownText = label->text();
                format = label->textFormat();
            }
            box->accept();
        });
        poll.start(10);
        ui.messageBox(QStringLiteral("Instrument Parlanto - Error"), text);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shownText, text);
    }
};

QTEST_MAIN(TestQtUiServices)
#include "tst_qtuiservices.moc"
