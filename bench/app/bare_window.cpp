// The baseline of the start-up benchmark: the least a Qt Widgets program does to
// show a main window of the same size with text in it (a menu and a line), so
// that both pay for the fonts.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("E&xit"));
    window.setCentralWidget(new QLabel(QStringLiteral("A bare window")));
    window.resize(640, 480);
    window.show();
    return application.exec();
}
