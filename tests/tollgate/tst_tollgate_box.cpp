/*
 * Checks the message box that makeMessageBox builds from an icon, a title and a text. The data
 * rows feed one test, which first reads the box's properties, then shows it and reads the label
 * inside. Markup in either string has to come through unchanged.
 */
#include <QLabel>
#include <QtTest>

#include "messagebox.h"

using namespace tollgate;

class TestTollgateBox : public QObject {
    Q_OBJECT

private slots:
    void box_data();
    void box();
};

void TestTollgateBox::box_data() {
    QTest::addColumn<int>("icon");
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("command-line error") << int(BoxIcon::Error) << QByteArray("Tollgate")
                                        << QByteArray("An error occured scanning command line.");
    // Versions and messages are the installer's: what looks like markup is shown as typed.
    QTest::newRow("escaped markup in a version")
        << int(BoxIcon::Warning) << QByteArray("Setup")
        << QByteArray(
               "The installed NI-VISA engine version is 4.5&lt;beta&gt;. "
               "The minimum version required is 4.6.");
    QTest::newRow("tags in a message")
        << int(BoxIcon::Warning) << QByteArray("<i>Setup</i>")
        << QByteArray(
               "There is no NI-VISA engine installed on this system.\n"
               "Install <b>NI-VISA</b> & run setup again.");
}

void TestTollgateBox::box() {
    QFETCH(int, icon);
    QFETCH(QByteArray, title);
    QFETCH(QByteArray, text);

    auto box = makeMessageBox(BoxIcon(icon), title.constData(), text.constData());
    QVERIFY(box);
    QCOMPARE(box->textFormat(), Qt::PlainText);
    // The rows are plain ASCII, so decoding them as Latin-1 loses nothing.
    QCOMPARE(box->text(), QString::fromLatin1(text));
    QCOMPARE(box->windowTitle(), QString::fromLatin1(title));
    // An icon other than Error is expected to give Warning, so a row with a third kind needs this
    // choice extended.
    QCOMPARE(box->icon(),
             BoxIcon(icon) == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::Warning);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!box->parentWidget());

    // What the user reads is the text itself.
    box->show();
    // show() returns at once, unlike exec(), so nobody has to press Ok. The label is found by the
    // object name Qt gives it inside QMessageBox.
    auto *label = box->findChild<QLabel *>("qt_msgbox_label");
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), QString::fromLatin1(text));
}

QTEST_MAIN(TestTollgateBox)
#include "tst_tollgate_box.moc"
