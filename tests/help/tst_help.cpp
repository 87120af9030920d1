// The Help menu and the About box: each item reaches the right service with
// the right target, the About box shows the program's and the VISA library's
// versions (the library's driven through sim definitions) and leaves nothing
// behind, and the help pages and their map hold together.
#include <dlfcn.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "AboutBox.h"
#include "App.h"
#include "HelpMenu.h"
#include "HelpSettings.h"
#include "HelpTopics.h"
#include "MainWindow.h"
#include "ProductInfo.h"
#include "QtUiServices.h"
#include "RecordingUiServices.h"
#include "TemporaryProfile.h"
#include "ui_MAIN.h"

using namespace parlanto;

namespace {

// A missing label yields a text such as "<no ABOUT_VISA>" instead of a null dereference, so the
// failed comparison in the caller names the label that was not found.
QString labelText(QWidget *box, const char *name) {
    auto *label = box->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// Runs the deferred deletions a closed box asked for.
void flushDeletes() {
    // A test function does not return to an event loop between its steps, so an object given to
    // deleteLater() would live on. A null receiver delivers the pending deletions of all objects
    // at once.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Every one-line label of `box` shows its whole text inside the box.
void verifyNothingClipped(QWidget *box) {
    // QVERIFY2 returns from this helper only: the test is marked failed, but the caller goes on
    // with its next line.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        // Wrapped labels are measured by height in the second loop. A label that shows a pixmap
        // has no text and is skipped too.
        if (label->wordWrap() || label->text().isEmpty())
            continue;
        // The label may sit inside a nested widget, so its position is converted to the box's
        // coordinates before it is compared with the box's rectangle.
        const QRect inBox(label->mapTo(box, QPoint(0, 0)), label->size());
        QVERIFY2(
            label->width() >= label->sizeHint().width() && box->rect().contains(inBox),
            qPrintable(QStringLiteral("%1 \"%2\" needs %3 px, has %4 px at %5 in a box %6 wide")
                           .arg(label->objectName(), label->text())
                           .arg(label->sizeHint().width())
                           .arg(label->width())
                           .arg(inBox.left())
                           .arg(box->width())));
    }
    // A wrapped text can be narrower than its size hint and still be whole. What counts is that
    // the label is as tall as its text needs at the width it was given.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        if (!label->wordWrap())
            continue;
        QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                 qPrintable(label->objectName()));
    }
}

// allWidgets() also lists hidden windows, so a closed box is counted until its deferred deletion
// has run. Tests that expect an empty list call flushDeletes() first.
QList<QDialog *> aboutBoxes() {
    QList<QDialog *> boxes;
    for (QWidget *w : QApplication::allWidgets()) {
        if (w->objectName() == QLatin1String("ABOUT"))
            boxes.append(qobject_cast<QDialog *>(w));
    }
    return boxes;
}

}  // namespace

// Each test writes a sim definition with useRuntimeKeys(), opens the box against the shared VISA
// library or one of its own, and checks the labels. The definition is passed through the process
// environment and stays set until the next call, so a test that depends on the version must set
// its own before opening the box.
class TestHelp : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Loaded once in initTestCase() and used by the tests that need a working library. They still
    // see different versions, because the definition takes effect when the box is opened, not when
    // the library is loaded.
    std::unique_ptr<VisaLibrary> m_visa;

    // A definition file holding only the runtime's own keys.
    void useRuntimeKeys(const QByteArray &keys, const char *name) {
        // The name becomes the file name, so tests and data rows with different names get separate
        // files, and a repeated name overwrites the earlier file. The files go away with the
        // temporary folder.
        const QString path = m_dir.filePath(QString::fromLatin1(name) + ".yaml");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The keys are placed under "parlanto:" with an indent of two spaces for the first line
        // only. A caller that passes several keys must indent the later ones itself, as in
        // "rm_open_status: ...\n  impl_version: ...". Without keys the section is left out
        // entirely, which leaves the runtime at its defaults.
        file.write(keys.isEmpty() ? QByteArray("spec: \"1.1\"\n") : "parlanto:\n  " + keys + "\n");
        // Closing flushes the text to disk before the library is pointed at it.
        file.close();
        qputenv("PARLANTO_VISA_SIM", path.toLocal8Bit());
    }

private slots:
    // A failure here makes Qt Test skip all the test functions, so they may use m_visa without
    // checking it.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_visa = std::make_unique<VisaLibrary>(
            std::vector<std::string>{qEnvironmentVariable("PARLANTO_VISA_LIBRARY").toStdString()});
        QVERIFY(m_visa->load());
    }
    // Qt Test calls this after each test function and each data row. It flushes first because a
    // removed box exists until its deferred deletion is delivered; aboutWithoutVisaLibrary() and
    // aboutClosesItsSession() leave that step to this place.
    void cleanup() {
        flushDeletes();
        QVERIFY(aboutBoxes().isEmpty());
    }

    void aboutShowsVersions_data() {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<QString>("visa");
        QTest::newRow("5.1.0") << QByteArray("impl_version: \"5.1.0\"") << "5.1.0";
        // A version packs 12 bits of major, 12 of minor and 8 of sub-minor number. 0x00401003
        // splits into 0x004, 0x010 and 0x03, which gives 4.16.3; a minor number above 15 shows
        // that all its bits are used.
        QTest::newRow("minor of 16 and more") << QByteArray("impl_version: 0x00401003") << "4.16.3";
        QTest::newRow("every part at its largest")
            << QByteArray("impl_version: 0xFFFFFFFF") << "4095.4095.255";
        // Zero is a version like any other and must not be taken for a failed read.
        QTest::newRow("zero") << QByteArray("impl_version: 0") << "0.0.0";
        QTest::newRow("the runtime's own") << QByteArray() << "1.0.0";
        QTest::newRow("attribute cannot be read")
            << QByteArray("impl_version: none") << "not available";
        // A version is defined here as well, so "not available" shows that the warning alone keeps
        // it from being displayed.
        QTest::newRow("resource manager opens with a warning")
            << QByteArray("rm_open_status: VI_WARN_CONFIG_NLOADED\n  impl_version: \"5.1.0\"")
            << "not available";
        QTest::newRow("resource manager fails")
            << QByteArray("rm_open_status: VI_ERROR_SYSTEM_ERROR") << "not available";
    }
    void aboutShowsVersions() {
        QFETCH(QByteArray, keys);
        QFETCH(QString, visa);
        useRuntimeKeys(keys, QTest::currentDataTag());
        // The QPointer turns null when the dialog is destroyed, which lets the last check tell a
        // deleted box from one that is merely hidden.
        QPointer<QDialog> about = show_about_popup(*m_visa, nullptr);
        QVERIFY(about);
        QVERIFY(about->isVisible());
        QCOMPARE(labelText(about, "ABOUT_APPNAME"), QStringLiteral("Instrument Parlanto"));
        // The version is spelled out here and in aboutWithoutVisaLibrary(), so both must change
        // together with the program's version.
        QCOMPARE(labelText(about, "ABOUT_VERSION"), QStringLiteral("1.4.0"));
        QCOMPARE(labelText(about, "ABOUT_VISA"), visa);
        QCOMPARE(labelText(about, "ABOUT_COPYRIGHT"), QString::fromUtf8(product::kCopyright));
        QCOMPARE(labelText(about, "ABOUT_COMMENT"),
                 QStringLiteral("Tool for basic 488.2 instrument communication."));
        QCOMPARE(labelText(about, "ABOUT_TEXT_1"), QStringLiteral("Program Version"));
        QCOMPARE(labelText(about, "ABOUT_TEXT_3"), QStringLiteral("VISA Library Version"));
        verifyNothingClipped(about);
        // Removing the box only requests its deletion; flushDeletes() carries it out, and without
        // it the pointer would still be set.
        cb_remove_about(about);
        flushDeletes();
        QVERIFY(!about);
    }

    // With the longest version and a desktop font larger than the default,
    // the box grows rather than cut a text; with the default font it keeps
    // its size.
    void aboutFitsItsTexts_data() {
        QTest::addColumn<qreal>("points");  // 0: the default font
        QTest::newRow("default font") << 0.0;
        QTest::newRow("12 points") << 12.0;
        QTest::newRow("16 points") << 16.0;
    }
    void aboutFitsItsTexts() {
        QFETCH(qreal, points);
        // 0xFFFFFFFF gives 4095.4095.255, which has the most digits a version can have.
        useRuntimeKeys("impl_version: 0xFFFFFFFF", "longest");
        // The application font is global to the process, so it is kept here and put back at the
        // end, or the later size checks would run with the large font.
        const QFont before = QApplication::font();
        if (points > 0) {
            QFont large = before;
            large.setPointSizeF(points);
            QApplication::setFont(large);
        }
        QPointer<QDialog> about = show_about_popup(*m_visa, nullptr);
        // Waits until the window is really on screen, so that the sizes measured below are those
        // of the laid-out box.
        QVERIFY(QTest::qWaitForWindowExposed(about));
        QCOMPARE(labelText(about, "ABOUT_VISA"), QStringLiteral("4095.4095.255"));
        verifyNothingClipped(about);
        // The exact size is required with the default font only. Larger fonts may enlarge the box
        // but never shrink it below 350 by 250.
        if (points == 0)
            QCOMPARE(about->size(), QSize(350, 250));
        QVERIFY(about->width() >= 350 && about->height() >= 250);
        // Equal minimum and maximum sizes mean the user cannot resize the box, whatever size it
        // has grown to.
        QCOMPARE(about->minimumSize(), about->maximumSize());
        cb_remove_about(about);
        flushDeletes();
        QApplication::setFont(before);
    }

    void aboutWithoutVisaLibrary() {
        // The only candidate path does not exist, so there is no library to ask. The box must open
        // all the same and show the program's own version.
        VisaLibrary none(std::vector<std::string>{"/nonexistent/libvisa.so"});
        QPointer<QDialog> about = show_about_popup(none, nullptr);
        QCOMPARE(labelText(about, "ABOUT_VISA"), QStringLiteral("not available"));
        QCOMPARE(labelText(about, "ABOUT_VERSION"), QStringLiteral("1.4.0"));
        cb_remove_about(about);
    }

    // The resource manager session of the version read is closed again, also
    // when it opened with a warning.
    void aboutClosesItsSession_data() {
        QTest::addColumn<QByteArray>("keys");
        QTest::newRow("success") << QByteArray("impl_version: \"5.1.0\"");
        // An open that ends with a warning still hands out a session, so it needs a close as much
        // as a successful one.
        QTest::newRow("warning") << QByteArray("rm_open_status: VI_WARN_CONFIG_NLOADED");
    }
    void aboutClosesItsSession() {
        QFETCH(QByteArray, keys);
        useRuntimeKeys(keys, QTest::currentDataTag());
        VisaLibrary recorder(
            std::vector<std::string>{qEnvironmentVariable("PARLANTO_VISA_RECORDER").toStdString()});
        QVERIFY(recorder.load());
        // RTLD_NOLOAD returns a handle to the copy that load() has already brought in, or null if
        // there is none. The functions looked up through it therefore belong to the same instance
        // whose calls are being recorded.
        void *module = dlopen(recorder.path().c_str(), RTLD_NOW | RTLD_NOLOAD);
        QVERIFY(module);
        auto calls = reinterpret_cast<const char *(*)()>(dlsym(module, "recorder_calls"));
        auto clear = reinterpret_cast<void (*)()>(dlsym(module, "recorder_clear"));
        QVERIFY(calls && clear);
        // Empties the log after loading, so that it holds nothing but what opening and closing the
        // box causes.
        clear();
        cb_remove_about(show_about_popup(recorder, nullptr));
        // The text is copied into a QString before the module handle is given back.
        const QString log = QString::fromLatin1(calls());
        // Drops only the reference taken by dlopen() above. The recorder object still holds its
        // own, so the library can be called again below.
        dlclose(module);
        // The pattern is anchored at both ends, so the whole log must be a single line such as
        // "viClose(3)". A second close, or none, fails. The captured number is the session that
        // was closed.
        const QRegularExpressionMatch close =
            QRegularExpression(QStringLiteral("^viClose\\((\\d+)\\)\\n$")).match(log);
        QVERIFY2(close.hasMatch(), qPrintable(log));
        // It was a session, and it is gone.
        ViVersion version = 0;
        // Asking the closed session for an attribute must report an invalid object, which shows
        // that the handle no longer refers to anything.
        QCOMPARE(recorder.viGetAttribute(close.captured(1).toUInt(), VI_ATTR_RSRC_IMPL_VERSION,
                                         &version),
                 ViStatus(VI_ERROR_INV_OBJECT));
    }

    void aboutForm() {
        useRuntimeKeys({}, "form");
        QWidget parent;
        parent.show();
        QPointer<QDialog> about = show_about_popup(*m_visa, &parent);
        QCOMPARE(about->windowTitle(), QStringLiteral("About"));
        QCOMPARE(about->size(), QSize(350, 250));
        QCOMPARE(about->minimumSize(), about->maximumSize());
        // While it is open, the window below takes no input.
        QVERIFY(about->isModal());
        QCOMPARE(QApplication::activeModalWidget(), about.data());
        auto *logo = about->findChild<QLabel *>(QStringLiteral("ABOUT_LOGO"));
        QVERIFY(logo);
        QVERIFY(!logo->pixmap().isNull());
        auto *done = about->findChild<QPushButton *>(QStringLiteral("ABOUT_DONE"));
        QVERIFY(done);
        // The ampersand makes O the mnemonic, which is the Alt+O that openAndClose() presses.
        QCOMPARE(done->text(), QStringLiteral("D&one"));
        cb_remove_about(about);
        flushDeletes();
        QVERIFY(!about);
        // A modal box left behind would go on blocking input to the other windows.
        QVERIFY(!QApplication::activeModalWidget());
    }

    // Opening and closing the box five times, each way it can be closed,
    // leaves no widget behind.
    void openAndClose_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Done clicked") << "click";
        QTest::newRow("Alt+O") << "accelerator";
        QTest::newRow("Esc") << "escape";
        QTest::newRow("close box") << "close";
    }
    void openAndClose() {
        QFETCH(QString, how);
        useRuntimeKeys({}, "five");
        QWidget parent;
        parent.show();
        // Clears deletions still pending from earlier, so they cannot lower the widget count
        // during the rounds and hide a leak.
        flushDeletes();
        const int widgets = QApplication::allWidgets().size();
        for (int i = 0; i < 5; ++i) {
            QPointer<QDialog> about = show_about_popup(*m_visa, &parent);
            QVERIFY(about->isVisible());
            // Exactly one box also shows that the previous round's box is gone.
            QCOMPARE(aboutBoxes().size(), 1);
            auto *done = about->findChild<QPushButton *>(QStringLiteral("ABOUT_DONE"));
            if (how == QLatin1String("click"))
                QTest::mouseClick(done, Qt::LeftButton);
            else if (how == QLatin1String("accelerator")) {
                // Mnemonics act in the active window only, and click the
                // button with its short press animation.
                QVERIFY(QTest::qWaitForWindowActive(about));
                QTest::keyClick(about, Qt::Key_O, Qt::AltModifier);
            } else if (how == QLatin1String("escape"))
                QTest::keyClick(about, Qt::Key_Escape);
            else
                about->close();
            // Retries while running the event loop, since the accelerator's click completes only
            // after its animation and the deletion is deferred in each case. A plain check would
            // come too early.
            QTRY_VERIFY2(!about, qPrintable(QStringLiteral("round %1").arg(i + 1)));
        }
        QCOMPARE(QApplication::allWidgets().size(), widgets);
    }

    void helpMenu_data() {
        QTest::addColumn<int>("item");
        QTest::addColumn<QString>("document");
        // True means the item goes to the help viewer and leaves the document list empty; false
        // means the reverse.
        QTest::addColumn<bool>("help");
        QTest::newRow("Contents") << int(HelpItem::Contents) << QString() << true;
        QTest::newRow("Website") << int(HelpItem::Website)
                                 << QString::fromUtf8(help::kMakerWebAddress) << false;
        QTest::newRow("License") << int(HelpItem::License) << "/data/License.txt" << false;
    }
    // Each item asks the right service for the right target; a target that
    // cannot be opened shows nothing (the strict recorder fails on any box).
    void helpMenu() {
        QFETCH(int, item);
        QFETCH(QString, document);
        QFETCH(bool, help);
        // Both answers of the document service are tried, and the recorded requests must be the
        // same for each.
        for (bool opens : {true, false}) {
            test::RecordingUiServices ui;
            ui.documentOpens = opens;
            HelpMenu menu(HelpContext{ui, *m_visa, QStringLiteral("/data/OnlineHelp/index.html"),
                                      QStringLiteral("/data/License.txt"), nullptr});
            menu.cb_menu_help(HelpItem(item));
            QCOMPARE(ui.documents, document.isEmpty() ? QStringList() : QStringList{document});
            QCOMPARE(ui.helpRequests.size(), help ? 1 : 0);
            // The size check above has already ended the test if no request was recorded, so index
            // 0 exists here.
            if (help) {
                QCOMPARE(ui.helpRequests[0].helpFile,
                         QStringLiteral("/data/OnlineHelp/index.html"));
                QCOMPARE(ui.helpRequests[0].command, HelpCommand::Contents);
                QCOMPARE(ui.helpRequests[0].data, 0);
            }
            QVERIFY(aboutBoxes().isEmpty());
            QVERIFY(ui.messages.isEmpty());
        }
    }

    void helpMenuAbout() {
        useRuntimeKeys("impl_version: \"5.1.0\"", "menu");
        test::RecordingUiServices ui;
        QWidget window;
        window.show();
        // The help file and license paths stay empty because the About item uses neither. The
        // window is passed on as the parent of the box.
        HelpMenu menu(HelpContext{ui, *m_visa, {}, {}, &window});
        menu.cb_menu_help(HelpItem::About);
        const QList<QDialog *> boxes = aboutBoxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0]->parentWidget(), &window);
        QCOMPARE(labelText(boxes[0], "ABOUT_VISA"), QStringLiteral("5.1.0"));
        QVERIFY(ui.documents.isEmpty() && ui.helpRequests.isEmpty());
        cb_remove_about(boxes[0]);
    }

    // The map from help commands to pages, over the pages as shipped.
    void helpPageFor_data() {
        QTest::addColumn<QString>("helpFile");
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("data");
        QTest::addColumn<QString>("page");
        const QString pages = QStringLiteral(PARLANTO_HELP_PAGES);
        const QString index = pages + "/index.html";
        const int contents = int(HelpCommand::Contents);
        const int context = int(HelpCommand::Context);
        QTest::newRow("contents") << index << contents << 0 << index;
        // The page is looked for in the folder of the given help file, so topic 10 of
        // ".../index.html" becomes ".../find-instrument.html".
        QTest::newRow("Find Instrument")
            << index << context << 10 << pages + "/find-instrument.html";
        QTest::newRow("access rights") << index << context << 110 << pages + "/access.html";
        QTest::newRow("LAN instruments")
            << index << context << 120 << pages + "/lan-instruments.html";
        // 11 lies between two valid topics and must not be rounded to the nearest.
        QTest::newRow("unknown context") << index << context << 11 << QString();
        QTest::newRow("context 0") << index << context << 0 << QString();
        // 10 is a valid topic, so the empty result can only come from the unknown command.
        QTest::newRow("unknown command") << index << 7 << 10 << QString();
        // This folder is never created. The command and topic in the two rows below are valid, so
        // they show that a page is returned only if its file exists.
        const QString empty = m_dir.filePath("nohelp/OnlineHelp/index.html");
        QTest::newRow("contents missing") << empty << contents << 0 << QString();
        QTest::newRow("topic missing") << empty << context << 10 << QString();
    }
    void helpPageFor() {
        QFETCH(QString, helpFile);
        QFETCH(int, command);
        QFETCH(int, data);
        QFETCH(QString, page);
        QCOMPARE(help_page_for(helpFile, HelpCommand(command), data), page);
    }

    // The desktop's viewer is not asked for a page that is not there, and
    // nothing is shown.
    void qtServicesMissingHelp() {
        QtUiServices services;
        QCOMPARE(services.showHelp(m_dir.filePath("nohelp/OnlineHelp/index.html"),
                                   HelpCommand::Contents, 0),
                 -1);
        // Here the help file exists and only the topic is unknown, while the call above has a
        // valid command and no file. Both must return -1.
        QCOMPARE(services.showHelp(QStringLiteral(PARLANTO_HELP_PAGES "/index.html"),
                                   HelpCommand::Context, 12345),
                 -1);
        QVERIFY(!QApplication::activeModalWidget());
    }

    // Every link between the help pages reaches a page and, with a #, an
    // element of it; every topic of the map is linked from the contents.
    void pagesHoldTogether() {
        const QDir pages(QStringLiteral(PARLANTO_HELP_PAGES));
        const QStringList names = pages.entryList({QStringLiteral("*.html")}, QDir::Files);
        // Without a lower bound, a wrong or empty folder would let the loops below pass with
        // nothing to check.
        QVERIFY(names.size() >= 13);
        // Splits a link into file and fragment: "access.html#x" gives "access.html" and "x", while
        // "#x" leaves the file part empty. Only double-quoted links are seen.
        const QRegularExpression href(QStringLiteral("href=\"([^\"#]*)(?:#([^\"]*))?\""));
        // All pages are read before any link is followed, because a fragment may point into a page
        // that comes later in the list.
        QMap<QString, QByteArray> text;
        for (const QString &name : names) {
            QFile file(pages.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            text[name] = file.readAll();
        }
        int links = 0;
        for (auto page = text.cbegin(); page != text.cend(); ++page) {
            QVERIFY2(page.value().contains("<title>Instrument Parlanto Help - "),
                     qPrintable(page.key()));
            auto it = href.globalMatch(QString::fromUtf8(page.value()));
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                // An empty file part means a link within the same page. Every other target is
                // taken as a path relative to the help folder, so a web address in a page would
                // fail the check below.
                const QString target = m.captured(1).isEmpty() ? page.key() : m.captured(1);
                QVERIFY2(QFileInfo::exists(pages.filePath(target)),
                         qPrintable(page.key() + " -> " + target));
                // The id must stand in the target page in double quotes. A fragment into a file
                // outside the list read above finds an empty text and fails.
                if (!m.captured(2).isEmpty())
                    QVERIFY2(text.value(target).contains("id=\"" + m.captured(2).toUtf8() + "\""),
                             qPrintable(page.key() + " -> " + target + "#" + m.captured(2)));
                ++links;
            }
        }
        // Guards against a pattern that matches too little, which would leave the loop with few or
        // no links to test.
        QVERIFY(links > 30);
        const QString index = pages.filePath("index.html");
        // Topics are numbered in steps of ten, 10 to 120, twelve in all. A topic added beyond that
        // range needs a new upper bound here.
        for (int topic = 10; topic <= 120; topic += 10) {
            const QString page = help_page_for(index, HelpCommand::Context, topic);
            QVERIFY2(!page.isEmpty(), qPrintable(QString::number(topic)));
            // The contents page must link to the page by its bare file name; a link with a
            // fragment does not count.
            QVERIFY(text.value("index.html")
                        .contains("href=\"" + QFileInfo(page).fileName().toUtf8() + "\""));
        }
    }

    // The running program: each Help item through its menu action.
    void programHelpMenu() {
        // Declared before the App, so it is destroyed after it.
        test::TemporaryProfile profile;
        useRuntimeKeys("impl_version: \"4.16.3\"", "program");
        test::RecordingUiServices ui;
        App app(ui);
        QCOMPARE(app.startUp(QStringLiteral("parlanto")), 0);
        Ui::MAIN &menus = app.mainWindow()->ui();
        const QDir data(App::dataFolder());

        menus.MENUMAIN_HELP_CONTENTS->trigger();
        QCOMPARE(ui.helpRequests.size(), 1);
        QCOMPARE(ui.helpRequests[0].helpFile, data.filePath("OnlineHelp/index.html"));
        QCOMPARE(ui.helpRequests[0].command, HelpCommand::Contents);
        // The recorder only notes the request, so the test itself checks that the file is really
        // there in the program's data folder.
        QVERIFY(QFileInfo(ui.helpRequests[0].helpFile).isFile());

        menus.MENUMAIN_HELP_WEBSITE->trigger();
        menus.MENUMAIN_HELP_LICENSE->trigger();
        // Both items use the document service, so their targets collect in one list in the order
        // the actions were triggered.
        QCOMPARE(ui.documents, (QStringList{QString::fromUtf8(help::kMakerWebAddress),
                                            data.filePath(QStringLiteral("License.txt"))}));
        QVERIFY(QFileInfo(ui.documents[1]).isFile());

        menus.MENUMAIN_HELP_ABOUT->trigger();
        const QList<QDialog *> boxes = aboutBoxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0]->parentWidget(), app.mainWindow());
        QCOMPARE(labelText(boxes[0], "ABOUT_VISA"), QStringLiteral("4.16.3"));
        QTest::mouseClick(boxes[0]->findChild<QPushButton *>(QStringLiteral("ABOUT_DONE")),
                          Qt::LeftButton);
        flushDeletes();
        QVERIFY(aboutBoxes().isEmpty());
        QVERIFY(ui.messages.isEmpty());

        app.cb_menu_exit();
        app.shutDown();
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(TestHelp)
#include "tst_help.moc"
