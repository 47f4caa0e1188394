/*
 * Builds the modal about box and fills its texts each time the program shows it. The constructor
 * creates the labels and the OK button and lays them out, with the icon beside the name and the
 * version. FormShow writes the name, the version, the support address and the home page into the
 * labels; showEvent triggers it for every show the program asks for. Clicks on either link go to
 * CallBrowser, so nothing is opened by the label itself.
 */
#include "gui/About.h"

#include "app/AppCore.h"
#include "base/Launcher.h"
#include "base/ProgramInfo.h"
#include "gui/QuaverIcon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

// Builds a label for one rich-text link that mouse and keyboard can activate. External opening is
// not switched on, so activation only emits linkActivated, which the constructor hands to
// CallBrowser.
QLabel* Link(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextFormat(Qt::RichText);
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    l->setCursor(Qt::PointingHandCursor);
    return l;
}

// Escapes both the target and the visible text, so a quote or angle bracket in either cannot break
// out of the anchor markup.
QString Anchor(const QString& href, const QString& text) {
    return "<a href=\"" + href.toHtmlEscaped() + "\">" + text.toHtmlEscaped() + "</a>";
}

} // namespace

TAboutBox::TAboutBox(AppCore& core, QWidget* parent) : QDialog(parent), m_core(core) {
    setObjectName("AboutBox");
    setWindowTitle("About");

    ProgramIcon = new QLabel(this);
    ProgramIcon->setObjectName("ProgramIcon");
    ProgramIcon->setPixmap(QuaverIcon().pixmap(64, 64));
    ProductName = new QLabel(this);
    ProductName->setObjectName("ProductName");
    QFont big = ProductName->font();
    big.setBold(true);
    // The product name is shown in bold at 1.4 times the dialog's base point size.
    big.setPointSizeF(big.pointSizeF() * 1.4);
    ProductName->setFont(big);
    Version = new QLabel(this);
    Version->setObjectName("Version");
    Comments = new QLabel(
        "If you are using the latest version and detect any bugs, please report them to:", this);
    Comments->setObjectName("Comments");
    Comments->setWordWrap(true);
    EMailLabel = Link(this, "EMailLabel");
    HomePageLabel = Link(this, "HomePageLabel");
    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);

    auto* grid = new QGridLayout;
    grid->addWidget(ProgramIcon, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(ProductName, 0, 1);
    grid->addWidget(Version, 1, 1);
    grid->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKButton);
    auto* all = new QVBoxLayout(this);
    all->addLayout(grid);
    all->addWidget(Comments);
    all->addWidget(EMailLabel);
    all->addWidget(HomePageLabel);
    all->addLayout(buttons);

    connect(EMailLabel, &QLabel::linkActivated, this,
            [this](const QString& link) { CallBrowser(link); });
    connect(HomePageLabel, &QLabel::linkActivated, this,
            [this](const QString& link) { CallBrowser(link); });
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

// Spontaneous show events come from the window system, for example when the window is restored.
// Only shows the program asks for refill the texts.
void TAboutBox::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) FormShow();
    QDialog::showEvent(event);
}

void TAboutBox::FormShow() {
    ProductName->setText(QString::fromLatin1(AppCore::ProgramName));
    Version->setText(QString::fromLatin1(AppCore::Version));
    const QString mail = QString::fromLatin1(ProgramInfo::SupportMail);
    // The link target is the whole address string; the visible text skips as many leading
    // characters as "mailto:" has (seven).
    EMailLabel->setText(Anchor(mail, mail.mid(QStringLiteral("mailto:").size())));
    HomePageLabel->setText(Anchor(m_core.Directory().WebPage(), m_core.Directory().WebPage()));
}
