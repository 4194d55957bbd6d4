/*
 * Tests tamsorctl's form and mime commands in this process. parseFormField is also checked on its
 * own. runForm and runMime clear the shared out_ and err_ streams before each call, so each check
 * sees only that call's output. Form bodies are either written to a file, with their headers
 * printed, or sent to a devserver whose multipart control endpoint answers with the parts it
 * received. Temporary files go in a folder named with a random number, which is removed after each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "DevServer.hpp"
#include "Form.hpp"
#include "Mime.hpp"
#include "foundation/Json.hpp"
#include "net/HttpClient.hpp"

namespace tamsor::ctl {
namespace {

class ToolkitCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tamsorctl-form-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes in binary mode so bytes such as 0xFF are kept as they are.
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    int runForm(FormOptions options) {
        out_.str("");
        err_.str("");
        return form(options, out_, err_);
    }
    int runMime(MimeOptions options) {
        out_.str("");
        err_.str("");
        return mime(options, out_, err_);
    }

    std::filesystem::path dir_;
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(ToolkitCommands, FieldsAreReadLikeCurlsForms) {
    std::string reason;
    // The trailing space is dropped from the value, and no type is set.
    auto plain = parseFormField("name=some value ", &reason);
    ASSERT_TRUE(plain) << reason;
    EXPECT_EQ(plain->name, "name");
    EXPECT_FALSE(plain->isFile);
    EXPECT_EQ(plain->value, "some value");
    EXPECT_FALSE(plain->type);

    auto typed = parseFormField("meta={\"a\":1};type=application/json", &reason);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->value, "{\"a\":1}");
    EXPECT_EQ(typed->type, "application/json");

    // With '@' the value is a path. The type runs to the next ';filename=', so its ';
    // charset=utf-8' part stays in it.
    auto file =
        parseFormField("log=@/tmp/a b.log;type=text/plain; charset=utf-8;filename=x.txt", &reason);
    ASSERT_TRUE(file) << reason;
    EXPECT_TRUE(file->isFile);
    EXPECT_EQ(file->value, "/tmp/a b.log");
    EXPECT_EQ(file->type, "text/plain; charset=utf-8");
    EXPECT_EQ(file->fileName, "x.txt");

    // Quotes let a path contain ';' and let a filename contain escaped quotes.
    auto quoted = parseFormField(R"(f=@"/tmp/semi;colon.txt";filename="say \"hi\".txt")", &reason);
    ASSERT_TRUE(quoted) << reason;
    EXPECT_EQ(quoted->value, "/tmp/semi;colon.txt");
    EXPECT_EQ(quoted->fileName, "say \"hi\".txt");

    std::vector<std::string> warnings;
    // An unknown attribute is dropped with one warning, not refused.
    auto unknown = parseFormField("a=b;colour=red", &reason, &warnings);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->value, "b");
    ASSERT_EQ(warnings.size(), 1u);

    // Refused: no '=', a filename on a plain field, '@' with no path, the '<' form, and a headers
    // attribute.
    EXPECT_FALSE(parseFormField("novalue", &reason));
    EXPECT_FALSE(parseFormField("a=b;filename=x", &reason));
    EXPECT_NE(reason.find("filename"), std::string::npos);
    EXPECT_FALSE(parseFormField("a=@", &reason));
    EXPECT_FALSE(parseFormField("a=<file", &reason));
    EXPECT_FALSE(parseFormField("a=@f;headers=X: y", &reason));
}

TEST_F(ToolkitCommands, WriteToPrintsTheHeadersOfTheBodyItWrote) {
    // The file starts with the JPEG magic bytes; the part type in the body comes from the .jpg
    // name as image/jpeg,image/pjpeg.
    const auto photo = write("photo.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "jpegdata");
    const auto target = dir_ / "form.bin";
    FormOptions options;
    options.writeTo = target.string();
    options.fields = {"field=value", "pic=@" + photo.string(),
                      "doc=@" + photo.string() + ";type=application/x-doc;filename=a\"b.bin"};
    ASSERT_EQ(runForm(options), 0) << err_.str();

    const std::string body = slurp(target);
    // stdout holds two header lines. The boundary is taken from the first, and the length in the
    // second is checked against the written file.
    std::istringstream lines(out_.str());
    std::string contentType;
    std::string contentLength;
    std::getline(lines, contentType);
    std::getline(lines, contentLength);
    const std::string prefix = "Content-Type: multipart/form-data; boundary=";
    ASSERT_EQ(contentType.substr(0, prefix.size()), prefix);
    const std::string boundary = contentType.substr(prefix.size());
    EXPECT_EQ(contentLength, "Content-Length: " + std::to_string(body.size()));
    // The quote in the given filename is written as %22, the explicit type replaces the guessed
    // one, and the body ends with the boundary followed by '--'.
    EXPECT_EQ(body,
              "--" + boundary + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue" +
                  "\r\n--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"pic\"; filename=\"photo.jpg\"\r\n"
                  "Content-Type: image/jpeg,image/pjpeg\r\n\r\n" +
                  slurp(photo) + "\r\n--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a%22b.bin\"\r\n"
                  "Content-Type: application/x-doc\r\n\r\n" +
                  slurp(photo) + "\r\n--" + boundary + "--\r\n");
}

TEST_F(ToolkitCommands, UsageErrorsAndWriteFailures) {
    const auto empty = write("empty.txt", "");
    FormOptions base;
    base.writeTo = (dir_ / "out").string();
    base.fields = {"a=b"};

    // Each usage error returns kUsageError, writes exactly one line to stderr and nothing to
    // stdout.
    auto expectUsage = [&](FormOptions options, const std::string& why) {
        EXPECT_EQ(runForm(std::move(options)), kUsageError) << why;
        const std::string err = err_.str();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(out_.str().empty());
    };
    FormOptions both = base;
    both.url = "http://127.0.0.1:1/";
    expectUsage(both, "both targets");
    FormOptions neither = base;
    neither.writeTo.reset();
    expectUsage(neither, "no target");
    FormOptions noFields = base;
    noFields.fields.clear();
    expectUsage(noFields, "no -F");
    for (const char* method : {"GET", "head", "DELETE"}) {
        FormOptions get = base;
        get.method = method;
        expectUsage(get, method);
    }
    FormOptions missing = base;
    missing.fields = {"a=b", "f=@" + (dir_ / "missing.txt").string()};
    expectUsage(missing, "missing file");
    FormOptions zero = base;
    zero.fields = {"f=@" + empty.string()};
    expectUsage(zero, "empty file");
    FormOptions fieldName = base;
    fieldName.fields = {"a=b;filename=c"};
    expectUsage(fieldName, "filename on a field");
    // None of the refused runs created the output file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
    const auto input = write("input.txt", "keep me");
    FormOptions self = base;
    self.fields = {"f=@" + input.string()};
    // A path through '.' still names the input file, so the run is refused and the file keeps its
    // content.
    self.writeTo = (dir_ / "." / "input.txt").string();
    expectUsage(self, "the output is the input");
    EXPECT_EQ(slurp(input), "keep me");

    FormOptions unwritable = base;
    unwritable.writeTo = (dir_ / "no-dir" / "out").string();
    // A missing parent folder is a write failure, not a usage error.
    EXPECT_EQ(runForm(unwritable), kFormFailed);
    EXPECT_TRUE(out_.str().empty());
    EXPECT_NE(err_.str().find("cannot write"), std::string::npos);
}

TEST_F(ToolkitCommands, UrlSendsTheFormAndPrintsTheAnswer) {
    devserver::DevServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const std::string root = "http://127.0.0.1:" + std::to_string(server.port());
    const auto file = write("data.csv", "a,b\n1,2\n");

    FormOptions options;
    options.url = root + "/_control/multipart";
    // The devserver's multipart endpoint echoes each part, so names, types, filenames and contents
    // can be checked in order.
    options.fields = {"id=7;type=text/plain", "csv=@" + file.string()};
    ASSERT_EQ(runForm(options), 0) << err_.str();
    const torvos::Value answer = torvos::json::read(out_.str());
    ASSERT_TRUE(answer.isDictionary()) << out_.str();
    const torvos::Value parts = answer.asDictionary()->get("parts");
    ASSERT_EQ(parts.asArray()->size(), 2u);
    const auto* id = parts.asArray()->at(0).asDictionary();
    EXPECT_EQ(id->get("name"), torvos::Value("id"));
    EXPECT_EQ(id->get("contentType"), torvos::Value("text/plain"));
    EXPECT_EQ(id->get("content"), torvos::Value("7"));
    const auto* csv = parts.asArray()->at(1).asDictionary();
    EXPECT_EQ(csv->get("filename"), torvos::Value("data.csv"));
    EXPECT_EQ(csv->get("content"), torvos::Value("a,b\n1,2\n"));

    // An answer of 400 or more is printed and fails.
    options.url = root + "/_control/nowhere";
    EXPECT_EQ(runForm(options), kFormFailed);
    // Connections kept for reuse would hold the server's stop up.
    torvos::net::HttpClient::shared().closeIdleConnections();
    server.stop();
    options.url = root + "/_control/multipart";
    // With the server stopped, the send fails and leaves a message on stderr.
    EXPECT_EQ(runForm(options), kFormFailed);
    EXPECT_FALSE(err_.str().empty());
}

TEST_F(ToolkitCommands, MimeAnswersOneQuestion) {
    MimeOptions extension;
    extension.extension = "JPG";
    // Extension lookup ignores case.
    EXPECT_EQ(runMime(extension), 0);
    EXPECT_EQ(out_.str(), "image/jpeg,image/pjpeg\n");

    MimeOptions type;
    type.forType = "application/pdf";
    EXPECT_EQ(runMime(type), 0);
    EXPECT_EQ(out_.str(), "pdf\n");
    type.forType = "application/x-no-such-type-anywhere";
    // An unknown type prints nothing and returns kMimeNoAnswer.
    EXPECT_EQ(runMime(type), kMimeNoAnswer);
    EXPECT_EQ(out_.str(), "");

    MimeOptions sniff;
    sniff.sniff = write("image", "GIF89a and more").string();
    EXPECT_EQ(runMime(sniff), 0);
    EXPECT_EQ(out_.str(), "image/gif\n");
    // Two bytes are enough to sniff a type.
    sniff.sniff = write("short", "AC").string();
    EXPECT_EQ(runMime(sniff), 0);
    EXPECT_EQ(out_.str(), "application/acad\n");
    sniff.sniff = write("text", "plain words").string();
    EXPECT_EQ(runMime(sniff), kMimeNoAnswer);
    sniff.sniff = (dir_ / "missing").string();
    // A missing file gives no answer, plus a message on stderr.
    EXPECT_EQ(runMime(sniff), kMimeNoAnswer);
    EXPECT_FALSE(err_.str().empty());

    MimeOptions two;
    two.extension = "a";
    two.forType = "b/c";
    // Asking two questions, or none, is a usage error.
    EXPECT_EQ(runMime(two), kUsageError);
    EXPECT_EQ(runMime(MimeOptions{}), kUsageError);
}

}  // namespace
}  // namespace tamsor::ctl
