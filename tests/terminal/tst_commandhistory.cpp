// Command history: slots and drop-down list stay in step through every change.
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <cstring>

#include "CommandHistory.h"

using parlanto::CommandHistory;

// Runs CommandHistory through its public calls and compares its slots with the items of an
// editable combo box attached to it. Slots hold zero-terminated text with the newest command in
// slot 0, and the first empty slot ends the history. Some cases write straight into the slots to
// set up states that remember_command would not leave behind. Others watch the combo box's edit
// text and its model's signals, because a list update must not disturb what the user has typed.
class TestCommandHistory : public QObject {
    Q_OBJECT

private:
    QStringList slotTexts(const CommandHistory &h) {
        QStringList out;
        for (int i = 0; i < h.count(); ++i)
            out << h.entry(i);
        return out;
    }
    QStringList listTexts(const QComboBox &combo) {
        QStringList out;
        for (int i = 0; i < combo.count(); ++i)
            out << combo.itemText(i);
        return out;
    }
    // Every list item k shows slot k, and there are no others.
    void verifyInStep(const CommandHistory &h, const QComboBox &combo) {
        // A failed QCOMPARE returns from this helper only; the calling test function is marked
        // failed but carries on.
        QCOMPARE(listTexts(combo), slotTexts(h));
    }
    void rememberAll(CommandHistory &h, const QStringList &commands) {
        for (const QString &c : commands)
            QCOMPARE(h.remember_command(c), 0);
    }

    QComboBox *makeCombo() {
        auto *combo = new QComboBox;
        combo->setEditable(true);
        // With any other policy, pressing Enter in the line edit would let the combo box add an
        // item itself, next to those CommandHistory puts in.
        combo->setInsertPolicy(QComboBox::NoInsert);
        return combo;
    }

private slots:
    void remember_data() {
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("one") << QStringList{"*IDN?"} << QStringList{"*IDN?"};
        QTest::newRow("newest first") << QStringList{"a", "b", "c"} << QStringList{"c", "b", "a"};
        QTest::newRow("same twice leaves one at the top")
            << QStringList{"*IDN?", "*RST", "*IDN?"} << QStringList{"*IDN?", "*RST"};
        QTest::newRow("repeat of the top changes nothing")
            << QStringList{"a", "b", "b"} << QStringList{"b", "a"};
        // Before the last command the slots read a, b, c, d. Sending d again takes it out of slot
        // 3, moves a, b and c down one and puts d in slot 0.
        QTest::newRow("fourth entry moves to the top")
            << QStringList{"d", "c", "b", "a", "d"} << QStringList{"d", "a", "b", "c"};
        QTest::newRow("letter case makes separate entries")
            << QStringList{"*idn?", "*IDN?"} << QStringList{"*IDN?", "*idn?"};
        QTest::newRow("empty text changes nothing") << QStringList{"a", ""} << QStringList{"a"};
    }
    void remember() {
        QFETCH(QStringList, sent);
        QFETCH(QStringList, expected);
        CommandHistory h;
        // Declared after h, so the combo box is deleted first and the history briefly outlives its
        // list.
        QScopedPointer<QComboBox> combo(makeCombo());
        h.attach(combo.data());
        rememberAll(h, sent);
        QCOMPARE(slotTexts(h), expected);
        verifyInStep(h, *combo);
    }

    void hundredAndFirstDropsOldest() {
        CommandHistory h;
        QScopedPointer<QComboBox> combo(makeCombo());
        h.attach(combo.data());
        // Sends cmd 0 to cmd 100. Slot i then holds cmd 100 - i, so slot 99 holds cmd 1 and cmd 0
        // has dropped out.
        for (int i = 0; i < 101; ++i)
            QCOMPARE(h.remember_command(QString("cmd %1").arg(i)), 0);
        QCOMPARE(h.count(), 100);
        QCOMPARE(h.entry(0), QString("cmd 100"));
        QCOMPARE(h.entry(99), QString("cmd 1"));
        verifyInStep(h, *combo);
        // A re-sent entry from the bottom moves up without losing anything.
        QCOMPARE(h.remember_command("cmd 1"), 0);
        QCOMPARE(h.count(), 100);
        QCOMPARE(h.entry(0), QString("cmd 1"));
        // cmd 1 left slot 99 for slot 0 and the other 99 entries moved down one, which brings cmd
        // 2 from slot 98 to 99.
        QCOMPARE(h.entry(99), QString("cmd 2"));
        verifyInStep(h, *combo);
    }

    void ninetyNinePlusOneFillsEverySlot() {
        CommandHistory h;
        for (int i = 0; i < 99; ++i)
            h.remember_command(QString("c%1").arg(i));
        // Garbage behind the ending empty slot must not leak into the history.
        std::strcpy(h.slot(99) + 1, "stale");
        // An empty first byte ends the history whatever follows it in the slot, so the count stays
        // at 99.
        QCOMPARE(h.count(), 99);
        QCOMPARE(h.remember_command("new"), 0);
        QCOMPARE(h.count(), 100);
        QCOMPARE(h.entry(0), QString("new"));
        QCOMPARE(h.entry(99), QString("c0"));

        QScopedPointer<QComboBox> combo(makeCombo());
        h.attach(combo.data());
        // The entries were stored before a list was attached, so this call has to bring the list
        // level with all 100 slots.
        QCOMPARE(h.fill_history_list(), 0);
        QCOMPARE(combo->count(), 100);
        verifyInStep(h, *combo);
    }

    void fillStopsAtFirstEmptySlot() {
        CommandHistory h;
        std::strcpy(h.slot(0), "a");
        std::strcpy(h.slot(1), "b");
        // Slot 2 is left empty, so the text in slot 3 lies beyond the end and must not appear in
        // the list.
        std::strcpy(h.slot(3), "after the end");
        QScopedPointer<QComboBox> combo(makeCombo());
        h.attach(combo.data());
        QCOMPARE(h.fill_history_list(), 0);
        QCOMPARE(listTexts(*combo), (QStringList{"a", "b"}));
        // The empty slot moves down with the entries and still ends the list.
        QCOMPARE(h.remember_command("c"), 0);
        QCOMPARE(slotTexts(h), (QStringList{"c", "a", "b"}));
        // The shift moved the empty slot 2 onto slot 3, over the text that stood there.
        QCOMPARE(h.slot(3)[0], '\0');
        verifyInStep(h, *combo);
    }

    void clearThenNextCommandIsTheOnlyEntry() {
        CommandHistory h;
        QScopedPointer<QComboBox> combo(makeCombo());
        h.attach(combo.data());
        rememberAll(h, {"a", "b", "c"});
        combo->setEditText("typed");
        h.clear_history();
        QCOMPARE(h.count(), 0);
        QCOMPARE(combo->count(), 0);
        // Removing a combo box's items can also reset its line edit, so the typed text has to
        // survive the clearing.
        QCOMPARE(combo->currentText(), QString("typed"));
        // The first item of an empty list would become the edit text.
        QCOMPARE(h.remember_command("d"), 0);
        QCOMPARE(combo->currentText(), QString("typed"));
        QCOMPARE(slotTexts(h), QStringList{"d"});
        verifyInStep(h, *combo);
    }

    // The list operations must leave the command line's text alone, so that
    // Enter sends the same command again.
    void listChangesKeepTheEditText() {
        CommandHistory h;
        QScopedPointer<QComboBox> combo(makeCombo());
        h.attach(combo.data());
        rememberAll(h, {"a", "b", "c"});
        // The list reads c, b, a, so the current item is "a" while the edit text says "b". Moving
        // b to the top must keep the text and not fall back to the current item's.
        combo->setCurrentIndex(2);
        combo->setEditText("b");
        QCOMPARE(h.remember_command("b"), 0);
        QCOMPARE(combo->currentText(), QString("b"));
        combo->setCurrentIndex(0);
        combo->setEditText("x");
        QCOMPARE(h.remember_command("y"), 0);
        QCOMPARE(combo->currentText(), QString("x"));
        verifyInStep(h, *combo);
    }

    // Sending the newest command again leaves the list alone: no item is
    // removed or inserted, so the line edit is not laid out again each time.
    void repeatOfTheTopLeavesTheListAlone() {
        CommandHistory h;
        QScopedPointer<QComboBox> combo(makeCombo());
        h.attach(combo.data());
        rememberAll(h, {"a", "*IDN?"});
        // The spies start after the first two commands, so they count only what the repeats cause.
        // Rewriting the top item with the same text would show up in dataChanged.
        QSignalSpy inserted(combo->model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(combo->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(combo->model(), &QAbstractItemModel::dataChanged);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(h.remember_command("*IDN?"), 0);
        QCOMPARE(inserted.count(), 0);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(slotTexts(h), (QStringList{"*IDN?", "a"}));
        verifyInStep(h, *combo);
    }

    void overlongTextIsCutToTheSlot() {
        CommandHistory h;
        const QByteArray longText(400, 'x');
        // Cutting the text still counts as success. The last byte of the slot is reserved for the
        // terminating zero, which leaves kSlotSize - 1 characters.
        QCOMPARE(h.remember_command(longText.constData()), 0);
        QCOMPARE(h.entry(0).size(), CommandHistory::kSlotSize - 1);
        QCOMPARE(h.slot(0)[CommandHistory::kSlotSize - 1], '\0');
    }

    void worksWithoutAList() {
        CommandHistory h;
        QCOMPARE(h.remember_command("a"), 0);
        QCOMPARE(h.fill_history_list(), 0);
        h.clear_history();
        QCOMPARE(h.count(), 0);
    }
};

QTEST_MAIN(TestCommandHistory)
#include "tst_commandhistory.moc"
