// The file name's encoding for the "filename" query parameter, and the masking of a
// password in a URL shown in logs.

#include <gtest/gtest.h>

#include <string>

#include "Submission.h"

namespace {

struct EncodingCase {
    std::string name;
    std::string encoded;
};

TEST(EncodeFileNameTest, MapsEveryByteOnItsOwn) {
    const EncodingCase cases[] = {
        {"a b_c.xml", "a+b_c%2Exml"},
        {"report-1.xml", "report%2D1%2Exml"},
        {"\xE9", "%E9"},
        {"caf\xC3\xA9.xml", "caf%C3%A9%2Exml"},
        {"+", "%2B"},
        {"%", "%25"},
        {"~", "%7E"},
        {".", "%2E"},
        {"AZaz09_", "AZaz09_"},
        {"  ", "++"},
        {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
        {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
        {"", ""},
    };
    for (const EncodingCase& each : cases) {
        const TesselString name(each.name.c_str());
        EXPECT_STREQ(encodeFileName(name).text(), each.encoded.c_str()) << each.name;
        EXPECT_STREQ(name.text(), each.name.c_str()) << "the input must stay unchanged";
    }
}

TEST(MaskUrlPasswordTest, HidesOnlyThePassword) {
    const EncodingCase cases[] = {
        {"http://user:secret@host/in", "http://user:***@host/in"},
        {"https://user:p%40ss:word@host:8443/in?x=1", "https://user:***@host:8443/in?x=1"},
        {"http://user@host/in", "http://user@host/in"},
        {"http://host:8080/in", "http://host:8080/in"},
        {"http://host/in?mail=a:b@c", "http://host/in?mail=a:b@c"},
        {"http://u:pw@host/path@x", "http://u:***@host/path@x"},
        {"no scheme:pw@host", "no scheme:pw@host"},
    };
    for (const EncodingCase& each : cases) {
        EXPECT_STREQ(maskUrlPassword(TesselString(each.name.c_str())).text(), each.encoded.c_str())
            << each.name;
    }
}

}  // namespace
