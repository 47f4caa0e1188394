#include "gui/SearchPage.h"

#include "gui/ListViews.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

template <typename T> T* Named(T* w, const char* name) {
    w->setObjectName(name);
    return w;
}

QComboBox* Choice(QWidget* parent, const char* name, const QStringList& items) {
    auto* c = Named(new QComboBox(parent), name);
    c->addItems(items);
    c->setMaxVisibleItems(int(items.size()));
    return c;
}

} // namespace

TSearchPage::TSearchPage(QWidget* parent) : QWidget(parent) {
    GroupBox3 = Named(new QGroupBox("Search For:", this), "GroupBox3");
    editSearch = Named(new QLineEdit(GroupBox3), "editSearch");
    Button_Search = Named(new QPushButton("&Search", GroupBox3), "Button_Search");
    Button_Stop = Named(new QPushButton("S&top", GroupBox3), "Button_Stop");
    Button_Stop->hide();
    Button3 = Named(new QPushButton("Buy", GroupBox3), "Button3");
    auto* searchRow = new QHBoxLayout(GroupBox3);
    searchRow->addWidget(editSearch, 1);
    searchRow->addWidget(Button_Search);
    searchRow->addWidget(Button_Stop);
    searchRow->addWidget(Button3);

    GroupBox4 = Named(new QGroupBox("Advanced Search Options:", this), "GroupBox4");
    minBitrateLabel =
        Named(new QLabel("Bitrate higher or equal to:", GroupBox4), "minBitrateLabel");
    MinBitrateCombo =
        Choice(GroupBox4, "MinBitrateCombo",
               {"", "20 kb/s", "24 kb/s", "32 kb/s", "48 kb/s", "56 kb/s", "64 kb/s", "98 kb/s",
                "112 kb/s", "128 kb/s", "160 kb/s", "192 kb/s", "256 kb/s"});
    Label4 = Named(new QLabel("Frequency higher or equal to:", GroupBox4), "Label4");
    MinFreqCombo = Choice(GroupBox4, "MinFreqCombo",
                          {"", "8000 Hz", "11025 Hz", "12000 Hz", "16000 Hz", "22050 Hz",
                           "24000 Hz", "32000 Hz", "44100 Hz", "48000 Hz"});
    Label6 = Named(new QLabel("Line Speed faster or equal to:", GroupBox4), "Label6");
    MinSpeedCombo = Choice(
        GroupBox4, "MinSpeedCombo",
        {"", "14.4k", "28.8k", "56.6k", "ISDN 56k", "ISDN 128k", "Cable", "DSL", "T1", "T3"});
    Label5 = Named(new QLabel("Max Results:", GroupBox4), "Label5");
    MaxResultsCombo =
        Choice(GroupBox4, "MaxResultsCombo", {"25", "50", "100", "150", "200", "250", "500"});
    auto* filters = new QGridLayout(GroupBox4);
    filters->addWidget(minBitrateLabel, 0, 0);
    filters->addWidget(MinBitrateCombo, 0, 1);
    filters->addWidget(Label4, 0, 2);
    filters->addWidget(MinFreqCombo, 0, 3);
    filters->addWidget(Label6, 1, 0);
    filters->addWidget(MinSpeedCombo, 1, 1);
    filters->addWidget(Label5, 1, 2);
    filters->addWidget(MaxResultsCombo, 1, 3);
    filters->setColumnStretch(1, 1);
    filters->setColumnStretch(3, 1);

    Label2 = Named(new QLabel("Search Results:", this), "Label2");
    LabelSongsFound = Named(new QLabel("(0)", this), "LabelSongsFound");
    auto* resultsHeader = new QHBoxLayout;
    resultsHeader->addWidget(Label2);
    resultsHeader->addWidget(LabelSongsFound);
    resultsHeader->addStretch(1);

    ResultListView =
        MakeListView(this, "ResultListView",
                     {"File", "Size", "kb/s", "kHz", "User", "Speed", "Ping [msec]", "Folder"});
    Button_Download = Named(new QPushButton("&Download Selected File(s)", this), "Button_Download");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button_Download);
    buttons->addStretch(1);

    auto* page = new QVBoxLayout(this);
    page->addWidget(GroupBox3);
    page->addWidget(GroupBox4);
    page->addLayout(resultsHeader);
    page->addWidget(ResultListView, 1);
    page->addLayout(buttons);
}
