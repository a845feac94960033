// Reading openvpn.importAndConnect's arguments: the required keys, the defaults, the lists, and the
// wipe that every text of the request gets when it is done with.
#include "windows/runner/service/openvpn/openvpn_import_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kivovpn::openvpn {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using Texts = std::vector<std::string>;

// The tests start from an argument map that holds the required keys, change or remove keys in it,
// and check both the verdict of ParseOpenVpnImportRequest and what it has written into the
// request. The readers for single keys are also called directly, since their rules for absent and
// wrong-kind values decide the parser's defaults. The last test reads the request's raw buffers
// before and after Wipe, which works only while the texts stay in the same memory. Cases share no
// changed state, because each one gets its own map and request.
TypedValueList List(const Texts& texts) {
  TypedValueList list;
  for (const std::string& text : texts) list.emplace_back(text);
  return list;
}

// Holds just the eight required keys, so a test that adds nothing sees the defaults of the
// optional ones. Each call returns a new map that the caller may change freely.
TypedValueMap ValidArguments() {
  TypedValueMap arguments;
  arguments.insert_or_assign(TypedValue("certificatePem"), TypedValue("CERT"));
  arguments.insert_or_assign(TypedValue("caCertificatePem"), TypedValue("CA"));
  arguments.insert_or_assign(TypedValue("tlsCryptV2ClientKey"), TypedValue("KEY"));
  arguments.insert_or_assign(TypedValue("endpoint"), TypedValue("192.0.2.1"));
  arguments.insert_or_assign(TypedValue("serverName"), TypedValue("server-1"));
  arguments.insert_or_assign(TypedValue("address"), TypedValue("10.8.0.2/24"));
  arguments.insert_or_assign(TypedValue("ciphers"), TypedValue(List({"AES-256-GCM"})));
  arguments.insert_or_assign(TypedValue("dns"), TypedValue(List({"10.8.0.1", "10.8.0.9"})));
  return arguments;
}

// Overwrites as well as adds. With emplace, a key that ValidArguments already holds would keep its
// valid value, and the wrong-kind cases would pass a correct map.
void Set(TypedValueMap& arguments, const char* key, TypedValue value) {
  arguments.insert_or_assign(TypedValue(key), std::move(value));
}

TEST(OpenVpnImportRequestTest, RequiredKeysAreCheckedBeforeAnythingIsCopied) {
  const char* required[] = {"certificatePem", "caCertificatePem", "tlsCryptV2ClientKey",
                            "endpoint",       "serverName",       "address",
                            "ciphers",        "dns"};
  for (const char* key : required) {
    TypedValueMap missing = ValidArguments();
    // Erasing the end iterator is undefined, so a key added to the table above must be in
    // ValidArguments too.
    missing.erase(missing.find(std::string_view(key)));
    TypedValueMap wrong_kind = ValidArguments();
    // A string where a list belongs, a list where a string belongs.
    const bool is_list = std::string_view(key) == "ciphers" || std::string_view(key) == "dns";
    Set(wrong_kind, key, is_list ? TypedValue("10.8.0.1") : TypedValue(List({"x"})));
    for (const TypedValueMap* arguments : {&missing, &wrong_kind}) {
      OpenVpnImportRequest request;
      EXPECT_FALSE(ParseOpenVpnImportRequest(*arguments, request)) << key;
      // Shows the order of work: a parser that copied while it checked could leave "CERT" in
      // certificate_pem when only "dns" is missing.
      EXPECT_TRUE(request.certificate_pem.empty() && request.endpoint.empty() &&
                  request.addresses.empty() && request.ciphers.empty())
          << key;
    }
  }
}

TEST(OpenVpnImportRequestTest, DefaultsAndTheAddressList) {
  OpenVpnImportRequest request;
  ASSERT_TRUE(ParseOpenVpnImportRequest(ValidArguments(), request));
  EXPECT_EQ(request.certificate_pem, "CERT");
  EXPECT_EQ(request.ca_certificate_pem, "CA");
  EXPECT_EQ(request.tls_crypt_v2_client_key, "KEY");
  EXPECT_EQ(request.endpoint, "192.0.2.1");
  EXPECT_EQ(request.server_name, "server-1");
  EXPECT_EQ(request.address, "10.8.0.2/24");
  // The "addresses" key is absent here, so the list is filled with "address" as its single
  // element.
  EXPECT_EQ(request.addresses, Texts{"10.8.0.2/24"});
  EXPECT_TRUE(request.allowed_ips.empty());
  EXPECT_EQ(request.ciphers, Texts{"AES-256-GCM"});
  // The parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma between the braces. The one-element lists have no such comma.
  EXPECT_EQ(request.dns, (Texts{"10.8.0.1", "10.8.0.9"}));
  EXPECT_FALSE(request.remote_cert_tls_server);
  EXPECT_FALSE(request.ipv6_enabled);
  EXPECT_EQ(request.settings, protection::NetworkProtectionSettings{});

  // Switches of the wrong kind keep their defaults; only a real true sets the certificate flag.
  const struct {
    const char* name;
    std::function<void(TypedValueMap&)> change;
    std::function<bool(const OpenVpnImportRequest&)> expect;
  } cases[] = {
      {"empty addresses become [address]",
       [](TypedValueMap& a) { Set(a, "addresses", TypedValue(TypedValueList{})); },
       [](const OpenVpnImportRequest& r) { return r.addresses == Texts{"10.8.0.2/24"}; }},
      {"addresses and allowed IPs as given",
       [](TypedValueMap& a) {
         // IPv6 entries come through unchanged although ipv6Enabled is not set. The parser does
         // not weigh one key against another; CheckOpenVpnImportRequest does that later and
         // refuses this combination.
         Set(a, "addresses", TypedValue(List({"10.8.0.2/24", "fd00::2/128"})));
         Set(a, "allowedIps", TypedValue(List({"0.0.0.0/0", "::/0"})));
       },
       [](const OpenVpnImportRequest& r) {
         return r.addresses == Texts{"10.8.0.2/24", "fd00::2/128"} &&
                r.allowed_ips == Texts{"0.0.0.0/0", "::/0"};
       }},
      {"remoteCertTlsServer true",
       [](TypedValueMap& a) { Set(a, "remoteCertTlsServer", TypedValue(true)); },
       [](const OpenVpnImportRequest& r) { return r.remote_cert_tls_server; }},
      {"remoteCertTlsServer as text",
       [](TypedValueMap& a) { Set(a, "remoteCertTlsServer", TypedValue("true")); },
       [](const OpenVpnImportRequest& r) { return !r.remote_cert_tls_server; }},
      {"switches set",
       [](TypedValueMap& a) {
         // ipv6Enabled has a field of its own, while the other three switches end up together in
         // settings.
         Set(a, "ipv6Enabled", TypedValue(true));
         Set(a, "killSwitch", TypedValue(false));
         Set(a, "dnsProtection", TypedValue(false));
         Set(a, "webRtcProtection", TypedValue(false));
       },
       [](const OpenVpnImportRequest& r) {
         return r.ipv6_enabled && r.settings == protection::NetworkProtectionSettings{
                                                    false, false, false};
       }},
      {"switches of the wrong kind",
       [](TypedValueMap& a) {
         // A loose conversion would read 1 as true and 0 as false. The reader takes a real bool or
         // falls back to the default, and the parse still succeeds.
         Set(a, "ipv6Enabled", TypedValue(int32_t{1}));
         Set(a, "killSwitch", TypedValue(int32_t{0}));
         Set(a, "dnsProtection", TypedValue("false"));
       },
       [](const OpenVpnImportRequest& r) {
         return !r.ipv6_enabled && r.settings == protection::NetworkProtectionSettings{};
       }},
  };
  for (const auto& c : cases) {
    TypedValueMap arguments = ValidArguments();
    c.change(arguments);
    OpenVpnImportRequest parsed;
    ASSERT_TRUE(ParseOpenVpnImportRequest(arguments, parsed)) << c.name;
    EXPECT_TRUE(c.expect(parsed)) << c.name;
  }
}

// An optional list may be absent, but not malformed: "addresses" given as plain text fails the
// parse and does not fall back to [address].
TEST(OpenVpnImportRequestTest, MalformedListsFailTheParse) {
  TypedValueList with_number = List({"AES-256-GCM"});
  // A valid text comes first, so the number is found only if the elements after the first are
  // checked too.
  with_number.emplace_back(int32_t{7});
  const struct {
    const char* key;
    TypedValue value;
  } cases[] = {
      {"addresses", TypedValue("10.8.0.2/24")},
      {"allowedIps", TypedValue(with_number)},
      {"addresses", TypedValue(with_number)},
      {"ciphers", TypedValue(with_number)},
      {"dns", TypedValue(with_number)},
  };
  for (const auto& c : cases) {
    TypedValueMap arguments = ValidArguments();
    Set(arguments, c.key, c.value);
    OpenVpnImportRequest request;
    EXPECT_FALSE(ParseOpenVpnImportRequest(arguments, request)) << c.key;
  }
}

TEST(OpenVpnImportRequestTest, ArgumentReaders) {
  TypedValueMap arguments;
  Set(arguments, "text", TypedValue("abc"));
  Set(arguments, "flag", TypedValue(false));
  Set(arguments, "list", TypedValue(List({"a", "b"})));
  EXPECT_EQ(GetStringArgument(arguments, "text"), "abc");
  // The result tests false when there is no text to return, so a caller cannot tell a value of the
  // wrong kind from an absent key.
  EXPECT_FALSE(GetStringArgument(arguments, "flag"));
  EXPECT_FALSE(GetStringArgument(arguments, "absent"));
  // The default is the opposite of the stored value, so false can only have come from the map. The
  // next two calls get the default back.
  EXPECT_FALSE(GetBoolArgument(arguments, "flag", true));
  EXPECT_TRUE(GetBoolArgument(arguments, "text", true));
  EXPECT_TRUE(GetBoolArgument(arguments, "absent", true));

  // A preset value shows that an absent optional list succeeds and leaves the output alone, which
  // lets a caller put its default there first.
  Texts out{"kept"};
  EXPECT_TRUE(GetStringListArgument(arguments, "absent", out, Requirement::kOptional));
  EXPECT_EQ(out, Texts{"kept"});
  EXPECT_FALSE(GetStringListArgument(arguments, "absent", out, Requirement::kRequired));
  EXPECT_FALSE(GetStringListArgument(arguments, "text", out, Requirement::kOptional));
  EXPECT_TRUE(GetStringListArgument(arguments, "list", out, Requirement::kRequired));
  // The list replaces the earlier content instead of being appended: "kept" is gone.
  EXPECT_EQ(out, (Texts{"a", "b"}));
}

// Every buffer of the request, its list elements' included, as (start, capacity) before the wipe.
std::vector<std::pair<const char*, size_t>> Buffers(OpenVpnImportRequest& request) {
  std::vector<std::pair<const char*, size_t>> buffers;
  for (std::string* text :
       {&request.certificate_pem, &request.ca_certificate_pem, &request.tls_crypt_v2_client_key,
        &request.endpoint, &request.address, &request.server_name}) {
    // Capacity is used because the size is 0 after the wipe, and because bytes beyond the current
    // length may still hold older text.
    buffers.emplace_back(text->data(), text->capacity());
  }
  for (Texts* list : {&request.addresses, &request.allowed_ips, &request.dns, &request.ciphers}) {
    // A short text usually lies inside the string object itself, and so in the list's own storage.
    // These pointers therefore stay valid only while the list neither reallocates nor drops
    // elements.
    for (std::string& text : *list) buffers.emplace_back(text.data(), text.capacity());
  }
  return buffers;
}

TEST(OpenVpnImportRequestTest, WipeZeroesEveryTextAlsoAfterAFailedParse) {
  const std::string long_text(300, 'k');  // a heap buffer, unlike the short texts
  TypedValueMap arguments = ValidArguments();
  Set(arguments, "certificatePem", TypedValue(long_text));
  Set(arguments, "addresses", TypedValue(List({"10.8.0.2/24", long_text})));
  Set(arguments, "allowedIps", TypedValue(List({"0.0.0.0/0"})));
  TypedValueList dns = List({"10.8.0.1", long_text});
  dns.emplace_back(false);  // the parse fails here, with the ciphers and two servers copied
  Set(arguments, "dns", TypedValue(dns));

  OpenVpnImportRequest request;
  ASSERT_FALSE(ParseOpenVpnImportRequest(arguments, request));
  ASSERT_EQ(request.dns.size(), 2u);
  const auto buffers = Buffers(request);
  // Six single texts, then two addresses, one allowed IP, two DNS servers and one cipher, 12 in
  // all, in the order Buffers visits them. The count proves that the failed parse left copies to
  // wipe.
  ASSERT_EQ(buffers.size(), 6u + 2 + 1 + 2 + 1);
  request.Wipe();
  // The texts still own the same buffers, so their old bytes can be read where they were.
  ASSERT_EQ(Buffers(request), buffers);
  for (const auto& [start, capacity] : buffers) {
    EXPECT_TRUE(std::all_of(start, start + capacity, [](char c) { return c == '\0'; }));
  }
  EXPECT_TRUE(request.certificate_pem.empty() && request.server_name.empty());
  // Wipe empties the elements but keeps them in the list, so the pointers taken before it can
  // still be read.
  for (const std::string& element : request.dns) EXPECT_TRUE(element.empty());
}

}  // namespace
}  // namespace kivovpn::openvpn
