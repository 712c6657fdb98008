/*
 * Tests fetch_catalog against a TestService serving a Publisher's folder, with an HTTP client
 * whose pauses go to a FakeNetTimer. Each test publishes a signed catalogue or scripts the
 * service's answers, calls fetch_catalog with a ClientInfo, a sequence floor and a token, and
 * checks the result, the error, the requests and the recorded pauses. As the tests show, a failed
 * signature check or a sequence below the floor fetches the catalogue and its signature a second
 * time after one 1500 ms pause; other failures end after the first pass, and a cancelled token
 * sends nothing.
 */
#include "core/client/catalog_fetch.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_timer.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::core {
namespace {

using namespace std::chrono_literals;

class CatalogFetchTest : public ::testing::Test {
 protected:
  // The service serves the publisher's folder, and one build of "irm" is published once for every
  // catalogue this fixture makes.
  CatalogFetchTest() {
    service_.serve_folder(publisher_.root());
    test::BuildRecipe recipe;
    recipe.game_id = "irm";
    recipe.files = {{"game.bin", "payload"}};
    build_ = publisher_.publish_build(recipe);
  }

  // Each call publishes a new catalog.json and signature over the last, so the next fetch sees the
  // newest; min_version is left out unless given.
  test::PublishedCatalog publish(std::uint64_t sequence,
                                 std::optional<std::string> min_version = std::nullopt) {
    test::CatalogRecipe recipe;
    recipe.sequence = sequence;
    recipe.min_version = std::move(min_version);
    recipe.games = {test::game_offering(build_)};
    return publisher_.publish_catalog(recipe);
  }

  // The client uses the fake timer, so retry pauses are recorded instead of slept; the install id
  // and OS given here come back as request headers.
  ClientInfo client() {
    auto f = build_http_client(service_.net_config(), timer_);
    EXPECT_TRUE(f.has_value());
    return make_client_info(*f, publisher_.trusted_keys(), "0123abcd", "Linux 6.1.0");
  }

  test::TempDir dir_;
  test::Publisher publisher_{dir_ / "service"};
  test::TestService service_;
  std::shared_ptr<test::FakeNetTimer> timer_ = std::make_shared<test::FakeNetTimer>();
  test::PublishedBuild build_;
};

TEST_F(CatalogFetchTest, ReturnsTheCatalogueWithTheBytesAsServed) {
  const auto published = publish(7);
  // A floor equal to the published sequence (7 and 7) is accepted.
  auto r = fetch_catalog(client(), 7, CancellationToken{});
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->catalog.sequence, 7u);
  ASSERT_EQ(r->catalog.games.size(), 1u);
  EXPECT_EQ(r->catalog.games[0].id, "irm");
  EXPECT_EQ(r->bytes, published.bytes);
  EXPECT_EQ(r->signature_bytes, published.signature_bytes);
  // A first pass that verifies makes no pause.
  EXPECT_TRUE(timer_->sleeps().empty());

  // The catalogue request carries the launcher headers; its signature request none.
  const auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/catalog.json");
  EXPECT_EQ(reqs[0].header("X-VLT-Launcher-Version"), "0.1.3");
  EXPECT_EQ(reqs[0].header("X-VLT-OS"), "Linux 6.1.0");
  EXPECT_EQ(reqs[0].header("X-VLT-Install-Id"), "0123abcd");
  EXPECT_EQ(reqs[1].path, "/catalog.json.sig");
  for (const char* h : {"X-VLT-Launcher-Version", "X-VLT-OS", "X-VLT-Install-Id"})
    EXPECT_EQ(reqs[1].header(h), std::nullopt) << h;
  // The signature request still carries the User-Agent, though none of the launcher headers.
  EXPECT_EQ(reqs[1].header("User-Agent"), "VeltraneLauncher/0.1.3");
}

TEST_F(CatalogFetchTest, RequestHeadersLeaveOutEmptyValues) {
  auto info = client();
  info.install_id.clear();
  info.os.clear();
  // Empty install id and OS are left out entirely, not sent as empty values; the map orders the
  // full set by key.
  EXPECT_EQ(request_headers(info),
            (std::map<std::string, std::string>{{"X-VLT-Launcher-Version", "0.1.3"}}));
  EXPECT_EQ(request_headers(client()),
            (std::map<std::string, std::string>{{"X-VLT-Install-Id", "0123abcd"},
                                                {"X-VLT-Launcher-Version", "0.1.3"},
                                                {"X-VLT-OS", "Linux 6.1.0"}}));
}

TEST_F(CatalogFetchTest, ASignatureThatFailsTwiceIsTamperedAfterOnePause) {
  const auto published = publish(3);
  // The signature is made with the dev key, which the check refuses as tampered on both passes:
  // two fetches of each document with one pause of 1500 ms.
  publisher_.put("catalog.json.sig", publisher_.dev_key().sign(published.bytes));
  auto r = fetch_catalog(client(), 0, CancellationToken{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            CoreError(ErrorKind::tampered, "key dev-2026a is a Dev key; Release needed"));
  EXPECT_EQ(service_.count("catalog.json"), 2u);
  EXPECT_EQ(service_.count("catalog.json.sig"), 2u);
  EXPECT_EQ(timer_->sleeps(), std::vector<std::chrono::nanoseconds>{1500ms});
}

TEST_F(CatalogFetchTest, TheSecondPassIsReturnedWhenItVerifies) {
  const auto first = publish(4);
  const auto second = publish(5);
  // The first pass pairs the first catalogue with the second's signature and fails; the second
  // pass gets a matching pair, so sequence 5 is returned after one pause.
  service_.script("catalog.json", {test::ok(first.bytes), test::ok(second.bytes)});
  service_.script("catalog.json.sig",
                  {test::ok(second.signature_bytes), test::ok(second.signature_bytes)});
  auto r = fetch_catalog(client(), 0, CancellationToken{});
  ASSERT_THAT(r, test::Succeeded());
  EXPECT_EQ(r->catalog.sequence, 5u);
  EXPECT_EQ(r->bytes, second.bytes);
  EXPECT_EQ(timer_->sleeps().size(), 1u);
}

TEST_F(CatalogFetchTest, ASequenceBelowTheFloorIsFetchedTwice) {
  publish(4);
  // Published sequence 4 is below the floor of 5, so both passes fail and the error names both
  // numbers.
  auto r = fetch_catalog(client(), 5, CancellationToken{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::tampered,
                                 "catalog sequence 4 is older than one already seen (5)"));
  EXPECT_EQ(service_.count("catalog.json"), 2u);
}

TEST_F(CatalogFetchTest, OtherFailuresEndTheFirstPass) {
  // A signed document that is not a catalogue.
  publisher_.put("catalog.json", "[1]");
  publisher_.put("catalog.json.sig", publisher_.release_key().sign("[1]"));
  auto r = fetch_catalog(client(), 0, CancellationToken{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::badFormat);
  EXPECT_EQ(service_.count("catalog.json"), 1u);

  // A missing signature document.
  service_.clear_requests();
  // A 404 on the signature ends the fetch with an HTTP error naming its URL, without a pause or
  // second pass.
  service_.script("catalog.json.sig", test::status_answer(404));
  r = fetch_catalog(client(), 0, CancellationToken{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::http(404, service_.url("catalog.json.sig")));
  EXPECT_EQ(service_.count("catalog.json"), 1u);
  EXPECT_TRUE(timer_->sleeps().empty());
}

TEST_F(CatalogFetchTest, TheMinimumLauncherVersionIsChecked) {
  // The launcher's 0.1.3 meets a minimum of "0.1.3-beta"; 0.1.4 is too new for it, and "v0.1.3" is
  // not a version that parses.
  publish(1, "0.1.3-beta");
  EXPECT_TRUE(fetch_catalog(client(), 0, CancellationToken{}).has_value());
  publish(1, "0.1.4");
  auto r = fetch_catalog(client(), 0, CancellationToken{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::launcherTooOld, "0.1.4"));
  publish(1, "v0.1.3");
  r = fetch_catalog(client(), 0, CancellationToken{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::badFormat, "bad version v0.1.3"));
}

TEST_F(CatalogFetchTest, ACancelledTokenMakesNoRequest) {
  publish(1);
  CancellationToken token;
  // The token is cancelled before the call, so the fetch returns cancelled and the service sees no
  // request.
  token.cancel();
  auto r = fetch_catalog(client(), 0, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError(ErrorKind::cancelled));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace vlt::core
