// The web service's place from the settings file's "web" section.
#include "Core/IniFile.h"
#include "Network/WebSession.h"
#include "Network/WebSettings.h"

#include <gtest/gtest.h>

// Each value is judged on its own: in the fourth case the host "a.b-c" is taken although the port
// "+80" is refused.
TEST(WebSettings, ValidValuesReplaceTheDefaultsAndOthersAreIgnored)
{
    // WebSession is global, so it is put back at the end for the other tests in the process.
    const WebSessionValues saved = WebSession;
    struct Case
    {
        std::string host, port, ca;
        std::string wantHost, wantPort, wantCa;
    };
    // Port 65536 is one past the highest, and "80x" shows that the whole text must be a number.
    const Case cases[] = {
        {"bench.example", "443", "/etc/qrx/ca.pem", "bench.example", "443", "/etc/qrx/ca.pem"},
        {"bad host", "0", "", "localhost", "8443", ""},
        {"evil\r\nX: y", "65536", "", "localhost", "8443", ""},
        {"a.b-c", "+80", "", "a.b-c", "8443", ""},
        {"", "80x", "", "localhost", "8443", ""},
    };
    for (const Case& c : cases)
    {
        WebSession = WebSessionValues{};
        IniStructure settings;
        // Section and key are spelled in another case than below and must still be found.
        settings["Web"]["Host"] = c.host;
        settings["web"]["port"] = c.port;
        settings["web"]["cafile"] = c.ca;
        ApplyWebServiceSettings(settings);
        EXPECT_EQ(WebSession.host, c.wantHost) << c.host;
        EXPECT_EQ(WebSession.port, c.wantPort) << c.port;
        EXPECT_EQ(WebSession.caFile, c.wantCa) << c.ca;
    }
    // No section: the defaults stand.
    WebSession = WebSessionValues{};
    ApplyWebServiceSettings(IniStructure{});
    EXPECT_EQ(WebSession.host, "localhost");
    EXPECT_EQ(WebSession.port, "8443");
    WebSession = saved;
}
