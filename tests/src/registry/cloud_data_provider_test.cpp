/*
 * Checks how system credentials are printed, stored and looked up, and how the provider behind
 * them is chosen. The tests fill a LocalCloudDataProvider by hand, read it directly or through a
 * CloudDataProviderStub that points at it, and swap the factory function so that create() hands
 * out such a stub. The provider has to outlive the stubs, and the factory function is state shared
 * by the whole process, so a test must put it back before it ends.
 */
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "src/cloud/local_cloud_data_provider.h"

namespace vela::hpm::test {

namespace {

// Takes an optional so that one helper covers both cases: a plain System converts to it, and
// boost::none has a text of its own.
std::string text(const boost::optional<AbstractCloudDataProvider::System>& system)
{
    std::ostringstream stream;
    stream << system;
    return stream.str();
}

} // namespace

TEST(CloudDataProviderSystem, stream_output_never_shows_the_key)
{
    EXPECT_EQ("boost::none", text(boost::none));
    EXPECT_EQ("System(mediatorEnabled=1)", text(AbstractCloudDataProvider::System("id", "secret", true)));
    EXPECT_EQ("System(mediatorEnabled=0)", text(AbstractCloudDataProvider::System("secret", false)));

    const AbstractCloudDataProvider::System keyOnly("key", true);
    EXPECT_TRUE(keyOnly.id.isEmpty());
    EXPECT_EQ(QByteArray("key"), keyOnly.authKey);
    const AbstractCloudDataProvider::System empty;
    EXPECT_FALSE(empty.mediatorEnabled);
}

TEST(LocalCloudDataProvider, keeps_the_first_record_of_an_id)
{
    LocalCloudDataProvider provider;
    EXPECT_FALSE(provider.getSystem("sys"));

    provider.addSystem("sys", AbstractCloudDataProvider::System("sys", "key1", true));
    // This record differs in key and flag, so the checks below can tell a kept record from an
    // overwritten one: key1 and true must remain.
    provider.addSystem("sys", AbstractCloudDataProvider::System("sys", "key2", false));
    const auto system = provider.getSystem("sys");
    ASSERT_TRUE(system);
    EXPECT_EQ(QByteArray("sys"), system->id);
    EXPECT_EQ(QByteArray("key1"), system->authKey);
    EXPECT_TRUE(system->mediatorEnabled);
    EXPECT_FALSE(provider.getSystem("sy"));
    // The explicit length of 4 keeps the trailing NUL in the id, so it must not match the
    // three-byte "sys".
    EXPECT_FALSE(provider.getSystem(QByteArray("sys\0", 4)));
}

TEST(CloudDataProviderStub, forwards_to_its_target_including_later_additions)
{
    LocalCloudDataProvider provider;
    {
        CloudDataProviderStub stub(&provider);
        EXPECT_FALSE(stub.getSystem("sys"));
        // Added after the stub was made, so a stub working from a copy taken at construction would
        // miss it.
        provider.addSystem("sys", AbstractCloudDataProvider::System("sys", "key", true));
        ASSERT_TRUE(stub.getSystem("sys"));
        EXPECT_EQ(QByteArray("key"), stub.getSystem("sys")->authKey);
    }
    EXPECT_TRUE(provider.getSystem("sys")) << "destroying the stub leaves the target alone";
}

TEST(AbstractCloudDataProviderFactory, installed_function_replaces_the_default)
{
    LocalCloudDataProvider local;
    std::optional<QUrl> seenUrl;
    std::chrono::milliseconds seenInterval{0};
    auto previous = AbstractCloudDataProviderFactory::setFactoryFunc(
        [&](const boost::optional<QUrl>& url, const std::string& user, const std::string& password,
            std::chrono::milliseconds updateInterval, std::chrono::milliseconds startTimeout)
            -> std::unique_ptr<AbstractCloudDataProvider>
        {
            EXPECT_EQ("user", user);
            EXPECT_EQ("password", password);
            EXPECT_EQ(std::chrono::milliseconds(2000), startTimeout);
            if (url)
                seenUrl = *url;
            seenInterval = updateInterval;
            return std::make_unique<CloudDataProviderStub>(&local);
        });
    EXPECT_FALSE(previous) << "no function is installed at start";

    local.addSystem("sys", AbstractCloudDataProvider::System("sys", "key", true));
    const auto provider = AbstractCloudDataProviderFactory::create(
        QUrl("https://cdb.example.org"), "user", "password",
        std::chrono::milliseconds(300000), std::chrono::milliseconds(2000));
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->getSystem("sys"));
    ASSERT_TRUE(seenUrl);
    EXPECT_EQ(QUrl("https://cdb.example.org"), *seenUrl);
    EXPECT_EQ(std::chrono::milliseconds(300000), seenInterval);

    // The installed function comes back; an empty one restores the default.
    auto installed = AbstractCloudDataProviderFactory::setFactoryFunc(nullptr);
    EXPECT_TRUE(installed);
    // The call above left nothing installed, so this one gets an empty function back. The lambda
    // refers to locals of this test and must not outlive them.
    EXPECT_FALSE(AbstractCloudDataProviderFactory::setFactoryFunc(nullptr));
}

} // namespace vela::hpm::test
