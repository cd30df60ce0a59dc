// Posting between threads through window handles.
#include <gtest/gtest.h>

#include <thread>

#include "platform/cstring.h"
#include "platform/window_messages.h"

TEST(PostMessage, ReachesALiveWindowInOrderAndFailsOnceItIsGone)
{
    HWND handle;
    {
        CMessageQueue window;
        handle = window.GetSafeHwnd();
        EXPECT_TRUE(IsWindow(handle));
        std::thread poster(
            [&]
            {
                for (int i = 0; i < 100; ++i)
                    PostMessage(handle, 0x0500, static_cast<WPARAM>(i), -i);
            });
        for (int i = 0; i < 100; ++i)
        {
            CMessageQueue::Message message;
            ASSERT_TRUE(window.WaitForMessage(&message, std::chrono::milliseconds(5000)));
            EXPECT_EQ(static_cast<WPARAM>(i), message.wParam);
            EXPECT_EQ(-i, message.lParam);
        }
        poster.join();
    }
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_FALSE(PostMessage(handle, 0x0500, 0, 0));
    EXPECT_FALSE(PostMessage(NULL_HWND, 0x0500, 0, 0));
}

TEST(PostMessage, HandlesAreNotReused)
{
    HWND first;
    {
        CMessageQueue window;
        first = window.GetSafeHwnd();
    }
    CMessageQueue later;
    EXPECT_NE(first, later.GetSafeHwnd());
    EXPECT_FALSE(PostMessage(first, 1, 0, 0));
}

TEST(CString, FormatsAndComparesWithoutCase)
{
    CString text;
    text.Format("%s - WSAError: %ld", "socket()", 10013L);
    EXPECT_STREQ("socket() - WSAError: 10013", text);
    EXPECT_EQ(26, text.GetLength());
    std::string longText(5000, 'x');
    text.Format("%s!", longText.c_str());
    EXPECT_EQ(5001, text.GetLength());
    EXPECT_EQ(0, CString("Alpha.Example").CompareNoCase("alpha.EXAMPLE"));
    EXPECT_LT(CString("alpha").CompareNoCase("Beta"), 0);
    EXPECT_GT(CString("zeta").CompareNoCase("ALPHA"), 0);
}
