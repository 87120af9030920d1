#include "AboutBox.h"

#include <algorithm>

#include <QDialog>
#include <QLayout>
#include <QPushButton>

#include "ProductInfo.h"
#include "ui_ABOUT.h"

namespace parlanto {

QString visa_library_version(VisaLibrary &visa) {
    ViSession rm = VI_NULL;
    const ViStatus opened = visa.viOpenDefaultRM(&rm);
    if (opened != VI_SUCCESS) {
        // A warning still opened a session, which is not left behind.
        if (opened > VI_SUCCESS)
            visa.viClose(rm);
        return {};
    }
    ViVersion version = 0;
    const ViStatus read = visa.viGetAttribute(rm, VI_ATTR_RSRC_IMPL_VERSION, &version);
    visa.viClose(rm);
    if (read < VI_SUCCESS)
        return {};
    return QString::asprintf("%u.%u.%u", unsigned(version >> 20), unsigned((version >> 8) & 0xFFF),
                             unsigned(version & 0xFF));
}

QDialog *show_about_popup(VisaLibrary &visa, QWidget *parent) {
    auto *about = new QDialog(parent);
    Ui::ABOUT ui;
    ui.setupUi(about);
    ui.ABOUT_APPNAME->setText(QString::fromUtf8(product::kName));
    ui.ABOUT_VERSION->setText(QString::fromUtf8(product::kVersion));
    // Otherwise the form's "not available" stays.
    const QString visaVersion = visa_library_version(visa);
    if (!visaVersion.isEmpty())
        ui.ABOUT_VISA->setText(visaVersion);
    ui.ABOUT_COPYRIGHT->setText(QString::fromUtf8(product::kCopyright));
    ui.ABOUT_COMMENT->setText(QString::fromUtf8(product::kComment));
    // 350 x 250 as designed, larger where a text would be cut: the longest
    // version (4095.4095.255) or a large desktop font.
    QLayout *layout = about->layout();
    QSize size = about->minimumSize().expandedTo(layout->totalMinimumSize());
    if (layout->hasHeightForWidth())
        size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
    about->setFixedSize(size);
    QObject::connect(ui.ABOUT_DONE, &QPushButton::clicked, about,
                     [about] { cb_remove_about(about); });
    // Done, Esc and the close box all end here.
    QObject::connect(about, &QDialog::finished, about, &QObject::deleteLater);
    about->open();
    return about;
}

void cb_remove_about(QDialog *panel) {
    if (panel)
        panel->done(QDialog::Accepted);
}

}  // namespace parlanto
