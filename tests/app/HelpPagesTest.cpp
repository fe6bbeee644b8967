// Help: every topic the program asks for (found by reading its sources, so a new topic cannot be forgotten)
// has its page, with the anchor asked for, in the help folder the build puts beside the program, and reaches
// xdg-open as that page's address; Help or F1 with a page missing says "Help file not found", and with no
// xdg-open on PATH or one that fails, a box names the page's file.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "foundation/ErrorTexts.h"
#include "options/OptionPages.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

namespace {

// Topic page -> anchors asked for (empty string: the page itself), from every string literal of the sources.
std::map<QString, std::set<QString>> TopicsInSources()
{
    std::map<QString, std::set<QString>> topics;
    const QRegularExpression literal(QStringLiteral("\"([A-Za-z0-9_-]+\\.htm)(?:#([A-Za-z0-9_-]+))?\""));
    const QDir root(QString::fromStdString(vokt::test::SourcePath(".")));
    int files = 0;
    for (const char* folder : {"app", "options", "controls", "batch", "capture", "map", "foundation", "platform", "dv",
                               "hdv", "avchd", "mp4", "ps"}) {
        QDirIterator it(root.filePath(QLatin1String(folder)), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly)) continue;
            ++files;
            const QString text = QString::fromUtf8(f.readAll());
            for (auto m = literal.globalMatch(text); m.hasNext();) {
                const auto match = m.next();
                topics[match.captured(1)].insert(match.captured(2));
            }
        }
    }
    EXPECT_GT(files, 100) << "the sources were not found under " << root.path().toStdString();
    return topics;
}

QString InstalledHelpFolder()
{
    const char* build = std::getenv("VOKT_BUILD_DIR");
    return build ? QString::fromLocal8Bit(build) + QStringLiteral("/app/help") : QString();
}

QByteArray Bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// PATH set to a folder of its own while it lives, holding an xdg-open that runs `script` (none when empty).
struct LauncherOnPath {
    LauncherOnPath(const std::string& name, const QString& script)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), saved(qgetenv("PATH"))
    {
        if (!script.isEmpty()) {
            QFile f(dir + "/xdg-open");
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(("#!/bin/sh\n" + script + "\n").toUtf8());
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", dir.toLocal8Bit());
    }
    ~LauncherOnPath() { qputenv("PATH", saved); }
    QString dir;
    QByteArray saved;
};

// The Options sheet shown on its General page, cancelled at the end.
struct GeneralPageSheet {
    GeneralPageSheet() : sheet(QStringLiteral("Options"))
    {
        sheet.SetTreeMode();
        pages.Load(settings, 7, nullptr, QString());
        pages.AddTo(sheet);
        sheet.show();
        EXPECT_TRUE(sheet.SetActivePage(&pages.general));
    }
    ~GeneralPageSheet() { sheet.CancelButton()->click(); }
    // The sheet's Help button, then F1.
    void PressHelpAndF1()
    {
        sheet.HelpButton()->click();
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        QCoreApplication::sendEvent(&sheet, &f1);
    }
    COptionsSheet sheet;
    OptionsPages pages;
    AppSettings settings;
};

} // namespace

TEST(HelpPages, EveryTopicTheProgramAsksForHasItsPageBesideTheProgram)
{
    const std::map<QString, std::set<QString>> topics = TopicsInSources();
    // The pages and anchors the windows are known to use; more may come.
    for (const char* known : {"Introduction.htm", "Options_Video_Decoders.htm", "Options_General.htm", "Capture_DV.htm",
                              "Hardware_Acceleration.htm", "Options_Burn-in_Output.htm"})
        EXPECT_TRUE(topics.count(known)) << known;
    EXPECT_TRUE(topics.at("Options_Video_Decoders.htm").count("AVC"));

    const QString folder = InstalledHelpFolder();
    ASSERT_FALSE(folder.isEmpty());
    const QDir sourcePages(QString::fromStdString(vokt::test::SourcePath("resources/help")));
    for (const auto& [page, anchors] : topics) {
        SCOPED_TRACE(page.toStdString());
        const QString installed = QDir(folder).filePath(page);
        const QByteArray html = Bytes(installed);
        ASSERT_FALSE(html.isEmpty()) << installed.toStdString() << " is missing";
        EXPECT_EQ(html, Bytes(sourcePages.filePath(page))) << "the installed page is not the shipped one";
        EXPECT_TRUE(html.contains("<title>")) << "no title";
        for (const QString& anchor : anchors) {
            if (anchor.isEmpty()) continue;
            EXPECT_TRUE(html.contains(QStringLiteral("id=\"%1\"").arg(anchor).toUtf8())) << "no anchor " << anchor.toStdString();
        }
        // Links between pages lead to pages that exist.
        const QRegularExpression link(QStringLiteral("href=\"([^\"#]+\\.htm)"));
        for (auto m = link.globalMatch(QString::fromUtf8(html)); m.hasNext();) {
            const QString target = m.next().captured(1);
            EXPECT_TRUE(QFile::exists(QDir(folder).filePath(target))) << "link to missing " << target.toStdString();
        }
    }

    // With the shipped folder each page reaches xdg-open as its address, anchor included, and no box shows.
    SetHelpFolder(folder);
    CMessageBoxRecorder boxes;
    LauncherOnPath launcher("help-launcher", QStringLiteral("echo \"$1\" >> \"${0%/*}/asked\""));
    QStringList expected;
    for (const auto& [page, anchors] : topics) {
        const QString anchor = *anchors.rbegin();
        EXPECT_TRUE(ShowHelpTopic(anchor.isEmpty() ? page : page + QStringLiteral("#") + anchor, nullptr));
        expected << QUrl::fromLocalFile(QDir(folder).absoluteFilePath(page)).toString() +
                        (anchor.isEmpty() ? QString() : QStringLiteral("#") + anchor);
    }
    QStringList asked;
    vokt::test::ProcessEventsUntil([&] {
        asked = QString::fromUtf8(Bytes(launcher.dir + "/asked")).split(u'\n', Qt::SkipEmptyParts);
        return asked.size() >= expected.size();
    }, 60000);
    asked.sort();
    expected.sort();
    EXPECT_EQ(asked, expected);
    EXPECT_TRUE(boxes.Requests().empty());
    SetHelpFolder(QString());
}

TEST(HelpPages, WhenNothingOpensThePageABoxNamesItsFile)
{
    const QString folder = InstalledHelpFolder();
    ASSERT_FALSE(folder.isEmpty());
    SetHelpFolder(folder);
    const QString file = QDir(folder).filePath("Options_General.htm");
    struct Case {
        const char* name;
        QString script; // the xdg-open on PATH; none when empty
        const char* why;
    };
    for (const Case& c : {Case{"no launcher", QString(), "no program to open it was found"},
                          Case{"launcher fails", QStringLiteral("exit 3"), "exit code 3"}}) {
        SCOPED_TRACE(c.name);
        LauncherOnPath launcher(std::string("help-") + (c.script.isEmpty() ? "none" : "fails"), c.script);
        CMessageBoxRecorder boxes;
        GeneralPageSheet options;
        options.PressHelpAndF1();
        vokt::test::ProcessEventsUntil([&] { return boxes.Requests().size() >= 2; }, 60000);
        ASSERT_EQ(boxes.Requests().size(), 2u);
        for (const MessageBoxRequest& r : boxes.Requests()) {
            EXPECT_TRUE(r.text.contains(file)) << r.text.toStdString();
            EXPECT_TRUE(r.text.contains(c.why)) << r.text.toStdString();
            EXPECT_EQ(r.type, UINT(MB_OK | MB_ICONSTOP));
        }
    }
    SetHelpFolder(QString());
}

TEST(HelpPages, AMissingPageSaysHelpFileNotFound)
{
    SetHelpFolder(QString::fromStdString(vokt::test::ScratchDir("help-missing")));
    CMessageBoxRecorder boxes;

    // The Options sheet's Help button and F1 on a page.
    GeneralPageSheet options;
    options.PressHelpAndF1();
    ASSERT_EQ(boxes.Requests().size(), 2u);
    for (const MessageBoxRequest& r : boxes.Requests()) {
        EXPECT_EQ(r.text, "Help file not found");
        EXPECT_EQ(r.caption, "Error");
        EXPECT_EQ(r.type, UINT(MB_OK | MB_ICONSTOP));
    }
    SetHelpFolder(QString());
}
