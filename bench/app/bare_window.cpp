// The baseline of the start-up benchmark: the least a Qt Widgets program does to
// show a main window of the same size.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.resize(640, 480);
    window.show();
    return application.exec();
}
