/*
 * Exercises the small platform types one by one: GUID text and bytes, result codes, reference
 * counts, events, posted window messages, the profile file and message boxes. The tests share no
 * state of their own; small helper types count destructions or record what arrives. The posting
 * test needs a QCoreApplication, whose events it pumps itself.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "platform/Event.h"
#include "platform/Guid.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/WindowMessages.h"

#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

TEST(Guid, ParsesAndFormatsTheBracedForm)
{
    auto g = GUID::Parse("{212690fb-83e5-4526-8fd7-74478b7939cd}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Data1, 0x212690FBu);
    EXPECT_EQ(g->Data2, 0x83E5);
    EXPECT_EQ(g->Data3, 0x4526);
    // Data4 holds the last two groups in written order, 8F D7 then 74 47 8B 79 39 CD, so index 0
    // is 8F and index 7 is CD.
    EXPECT_EQ(g->Data4[0], 0x8F);
    EXPECT_EQ(g->Data4[7], 0xCD);
    EXPECT_EQ(g->ToString(), "{212690FB-83E5-4526-8FD7-74478B7939CD}");
    EXPECT_EQ(GUID::Parse("212690FB-83E5-4526-8FD7-74478B7939CD"), g);
    // Braces may be left out only as a pair: the last entry has just the opening one. The others
    // are empty, a digit short, a character long, or hold a wrong separator or a space.
    for (const char* bad : {"", "{}", "{212690FB-83E5-4526-8FD7-74478B7939C}", "{212690FB-83E5-4526-8FD7-74478B7939CDX}",
                            "{212690FB+83E5-4526-8FD7-74478B7939CD}", "{2126 0FB-83E5-4526-8FD7-74478B7939CD}",
                            "{212690FB-83E5-4526-8FD7-74478B7939CD"})
        EXPECT_FALSE(GUID::Parse(bad)) << bad;
}

TEST(Guid, BytesAreLittleEndianInTheFirstThreeFields)
{
    // The first character lands in the lowest byte: 64 76 73 64 in memory is the number
    // 0x64737664, which the text form prints high byte first.
    GUID dvsd = FourCCGuid(MakeFourCC('d', 'v', 's', 'd'));
    EXPECT_EQ(dvsd.ToString(), "{64737664-0000-0010-8000-00AA00389B71}");
    auto b = dvsd.ToBytes();
    EXPECT_EQ(b[0], 'd');
    EXPECT_EQ(b[3], 'd');
    EXPECT_EQ(b[6], 0x10);
    EXPECT_EQ(GUID::FromBytes(b.data()), dvsd);
}

TEST(ResultCodes, Win32ErrorsBecomeFailureCodes)
{
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), MakeHResult(0x800700CE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_NAME), MakeHResult(0x8007007B));
    // Zero has to stay a success; putting the failure bits on it as on 206 (0xCE) above would give
    // 0x80070000.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(SUCCEEDED(VFW_S_STATE_INTERMEDIATE));
}

namespace {
// Virtual inheritance lets ICounter and IOther share a single IUnknown inside Counted.
struct ICounter : virtual IUnknown {
    virtual int Value() = 0;
};
struct IOther : virtual IUnknown {
    virtual int Other() = 0;
};
struct Counted : CRefCounted, ICounter, IOther {
    explicit Counted(int* deaths) : m_deaths(deaths) {}
    // The counter belongs to the test and must outlive the object.
    ~Counted() override { ++*m_deaths; }
    int Value() override { return 7; }
    int Other() override { return 8; }
    int* m_deaths;
};
} // namespace

TEST(RefCount, OneCountWhicheverFaceHoldsIt)
{
    int deaths = 0;
    {
        ComPtr<ICounter> a(new Counted(&deaths));
        ComPtr<IOther> b = a.As<IOther>();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->Other(), 8);
        // One reference each for a and b. The downcast compiles because ICounter is a non-virtual
        // base of Counted.
        EXPECT_EQ(static_cast<Counted*>(a.Get())->RefCount(), 2u);
        a.Reset();
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(Event, AutoResetWakesOnceManualStaysSet)
{
    CEvent autoEv(false, false);
    EXPECT_FALSE(autoEv.Wait(10));
    autoEv.Set();
    EXPECT_TRUE(autoEv.Wait(0));
    // The successful wait above consumed the signal.
    EXPECT_FALSE(autoEv.Wait(0));

    CEvent manual(true, false);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        manual.Set();
    });
    // An EXPECT, so that a failure still reaches the join; destroying a joinable thread would
    // terminate the program.
    EXPECT_TRUE(manual.Wait(5000));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
    t.join();
}

namespace {
class Receiver : public QObject, public CMessageTarget {
public:
    Receiver() : CMessageTarget(this) {}
    // Events that DispatchWindowMessage does not take go on to QObject as usual.
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    LRESULT OnWindowMessage(UINT msg, WPARAM w, LPARAM l) override
    {
        received.push_back({msg, w, l, QThread::currentThread()});
        return 0;
    }
    struct Msg {
        UINT msg;
        WPARAM w;
        LPARAM l;
        QThread* thread;
    };
    std::vector<Msg> received;
};
} // namespace

TEST(PostMessage, FromAWorkerReachesTheTargetOnItsThread)
{
    Receiver r;
    std::thread worker([&] { EXPECT_TRUE(PostMessage(&r, WM_APP + 0xA, 12, -34)); });
    // The worker is finished before any event is pumped, so the message has to survive in the
    // queue without its sender.
    worker.join();
    QElapsedTimer t;
    t.start();
    while (r.received.empty() && t.elapsed() < 5000) vokt::test::ProcessEventsOrSleep(5);
    ASSERT_EQ(r.received.size(), 1u);
    EXPECT_EQ(r.received[0].msg, WM_APP + 0xA);
    EXPECT_EQ(r.received[0].w, 12u);
    EXPECT_EQ(r.received[0].l, -34);
    EXPECT_EQ(r.received[0].thread, QCoreApplication::instance()->thread());
}

TEST(PostMessage, FailsForAGoneTarget)
{
    HWND gone;
    {
        Receiver r;
        gone = &r;
        EXPECT_TRUE(IsWindow(gone));
    }
    // The pointer now names a destroyed object and serves only as a value to look up.
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_FALSE(PostMessage(gone, WM_APP, 0, 0));
    EXPECT_FALSE(PostMessage(nullptr, WM_APP, 0, 0));
}

TEST(ProfileStore, RoundTripsTypedValuesInAPrivateFile)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("profile"));
    const QString path = dir + "/sub/vokt-pro.ini";
    // The length is explicit because the data starts with a zero byte, which would end a C string.
    const QByteArray blob("\x00\x01\xff\x7f", 4);
    {
        CProfileStore store(path);
        EXPECT_TRUE(store.WriteProfileInt("Options", "DateFormat", 0xFFFFFFFFu));
        // Covers a non-ASCII letter plus ';' and '=', which have meaning in INI syntax.
        EXPECT_TRUE(store.WriteProfileString("Options", "OutFolder", "/home/ü/Videos;x=1"));
        EXPECT_TRUE(store.WriteProfileBinary("Options", "Placement", blob));
        EXPECT_TRUE(store.WriteProfileString("Settings", "File1", ""));
        EXPECT_TRUE(store.Flush());
    }
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second store has to get its values from the file, the first one being gone.
    CProfileStore store(path);
    EXPECT_EQ(store.GetProfileInt("Options", "DateFormat", 5), 0xFFFFFFFFu);
    EXPECT_EQ(store.GetProfileString("Options", "OutFolder"), "/home/ü/Videos;x=1");
    QByteArray back;
    EXPECT_TRUE(store.GetProfileBinary("Options", "Placement", back));
    EXPECT_EQ(back, blob);
    // A stored empty string counts as present, so the default is not used.
    EXPECT_EQ(store.GetProfileString("Settings", "File1", "default"), "");
    EXPECT_EQ(store.GetValueType("Options", "DateFormat"), ProfileValueType::Dword);
    EXPECT_EQ(store.GetValueType("Options", "OutFolder"), ProfileValueType::String);
    EXPECT_EQ(store.GetValueType("Options", "Placement"), ProfileValueType::Binary);
    // A value of another type, or a missing one, gives the default.
    EXPECT_EQ(store.GetProfileInt("Options", "OutFolder", 42), 42u);
    EXPECT_EQ(store.GetProfileInt("Options", "Missing", 43), 43u);
    EXPECT_FALSE(store.GetProfileBinary("Options", "DateFormat", back));
}

TEST(MessageBoxService, TestsAnswerBoxesWithoutADisplay)
{
    CMessageBoxRecorder rec(IDNO);
    int answer = CMessageBoxService::Show(nullptr, "Overwrite?", "Question", MB_YESNO | MB_ICONQUESTION | MB_HELP, 1004);
    EXPECT_EQ(answer, IDNO);
    ASSERT_EQ(rec.Requests().size(), 1u);
    EXPECT_EQ(rec.Requests()[0].caption, "Question");
    EXPECT_EQ(rec.Requests()[0].helpTopic, 1004u);
    // Icon() picks the icon out of a type that also carries button and help flags.
    EXPECT_EQ(rec.Requests()[0].Icon(), MB_ICONQUESTION);

    MessageBoxRequest r;
    r.type = MB_YESNOCANCEL | MB_DEFBUTTON2;
    // The buttons run Yes, No, Cancel, so the second is No.
    EXPECT_EQ(r.DefaultButton(), IDNO);
}


