/*
 * Feeds single command lines to ExecuteCommand and checks what comes back: whether the
 * configuration changed, the reply text, the configuration itself and the connection's manager
 * name. Interpreter::Run gives each command a new default AppConfig, shaped by an optional setup
 * function. The channel limit and the stream tables belong to the Interpreter object instead and
 * carry over from one Run to the next. Tests that need untouched state therefore create a new
 * Interpreter, and tests of accumulated state reuse one. No socket takes part; the peer and local
 * addresses are plain strings.
 */
#include <gtest/gtest.h>

#include <functional>

#include "AppConfig.h"
#include "CommandInterpreter.h"
#include "JsonLine.h"

namespace {

// Run uses this address as the peer by default and Owned stores the same one, so a command run on
// an owned configuration comes from the owner unless a test names another peer.
const char* const OWNER = "192.168.1.20";
const char* const OTHER = "192.168.1.30";
// The agent's own end of the connection, which a successful claim copies into InterfaceIP.
const char* const LOCAL = "192.168.1.5";
// Replies are compared as exact text. A nlohmann::json object keeps its keys sorted, so expected
// replies must list them alphabetically, as with gain_role before network_role.
const std::string REFUSED = R"({"role":{"gain_role":"follower","network_role":"NONE"}})";

// Writes the state of a claimed device straight into the configuration, so the tests of refusals,
// renames and releases do not depend on a claim having worked first. A release has to reset all
// four fields.
void Owned(AppConfig& cfg) {
  SetTextField(cfg.NetRole, "owned");
  SetTextField(cfg.Owner, OWNER);
  SetTextField(cfg.ManagerName, "Desk");
  SetTextField(cfg.McastBase, "239.69.1.0");
}

struct Outcome {
  bool changed;
  std::string reply;  // "" when there is none
  AppConfig cfg;
  // The name held by the connection, which is separate from cfg.ManagerName: a non-owner's name
  // shows up here only.
  std::string managerName;
};

// Holds the state that outlives a single command. A test that calls Run twice on one object sees
// the limit and stream tables left by the first call, but not its configuration.
struct Interpreter {
  // No channels command in these tests produces 128, so finding it afterwards shows that the limit
  // was not touched.
  std::atomic<int> maxChannels{128};
  OwnerStreamTables streams;

  // The command can replace the connection's name, so managerName is taken by value: the change
  // lands in this local copy and is handed back through the Outcome.
  Outcome Run(const std::string& command, const std::function<void(AppConfig&)>& setup = {},
              const std::string& peerIp = OWNER, const std::string& localIp = LOCAL,
              std::string managerName = "") {
    Outcome out{false, "", AppConfig{}, ""};
    // The default setup is an empty std::function, and calling one of those throws
    // std::bad_function_call.
    if (setup) setup(out.cfg);
    nlohmann::json reply;
    std::string key;
    // The command works directly on out.cfg, so the Outcome shows the configuration as the command
    // left it, also when it was refused.
    out.changed = ExecuteCommand(command, out.cfg, reply, key, CommandOrigin{localIp, peerIp, managerName},
                                 CommandState{maxChannels, streams});
    // An empty key means that the command has no answer. The reply text then stays "", which the
    // tables use to expect silence.
    if (!key.empty()) {
      nlohmann::json line = nlohmann::json::object();
      // Key and value come back separately and are joined here: key "samplerate" with value
      // {"status":"ok"} becomes {"samplerate":{"status":"ok"}}.
      line[key] = reply;
      out.reply = SerializeJson(line);
    }
    out.managerName = managerName;
    return out;
  }
};

// One row of the table. An empty setup means the default configuration, an empty check means that
// nothing beyond changed and reply is looked at, and an empty reply means that none may be given.
struct Case {
  const char* name;
  std::function<void(AppConfig&)> setup;
  std::string command;
  std::string peer;
  bool changed;
  std::string reply;
  std::function<void(const AppConfig&)> check;
};

TEST(CommandInterpreter, CommandTable) {
  // The changed flag and the reply are independent. Repeating "96k" at 96000 answers ok with
  // changed false, while a release on a device that is already free reports true. The text "96000"
  // is accepted but selects 48000, so starting from 96000 it counts as a change. Valid JSON that
  // is not an object with exactly one member gets no reply at all, unlike an unknown command,
  // which is answered with an error.
  const Case cases[] = {
      {"96k on 48 kHz",
       {},
       R"({"samplerate":"96k"})",
       OWNER,
       true,
       R"({"samplerate":{"status":"ok"}})",
       [](const AppConfig& c) { EXPECT_EQ(c.SampleRate, 96000); }},
      {"96k again",
       [](AppConfig& c) { c.SampleRate = 96000; },
       R"({"samplerate":"96k"})",
       OWNER,
       false,
       R"({"samplerate":{"status":"ok"}})",
       {}},
      {"96000 text selects 48k", [](AppConfig& c) { c.SampleRate = 96000; }, R"({"samplerate":"96000"})",
       OWNER, true, R"({"samplerate":{"status":"ok"}})",
       [](const AppConfig& c) { EXPECT_EQ(c.SampleRate, 48000); }},
      {"samplerate number",
       {},
       R"({"samplerate":96})",
       OWNER,
       false,
       R"({"samplerate":{"message":"Invalid value type for 'samplerate'","status":"error"}})",
       {}},
      {"channels text 24",
       {},
       R"({"channels":"24"})",
       OWNER,
       true,
       R"({"channels":{"status":"ok"}})",
       [](const AppConfig& c) {
         // 24 lies between 16 and 32 and selects the lower, for inputs and outputs alike. The
         // following rows cover the ends of the range: 4 is raised to 8 and 200 is lowered to 64.
         EXPECT_EQ(c.InputChannels, 16);
         EXPECT_EQ(c.OutputChannels, 16);
       }},
      {"channels 4",
       {},
       R"({"channels":4})",
       OWNER,
       true,
       R"({"channels":{"status":"ok"}})",
       [](const AppConfig& c) { EXPECT_EQ(c.InputChannels, 8); }},
      {"channels 200", [](AppConfig& c) { c.InputChannels = 8; }, R"({"channels":200})", OWNER, true,
       R"({"channels":{"status":"ok"}})", [](const AppConfig& c) { EXPECT_EQ(c.OutputChannels, 64); }},
      {"channels 32 and more text",
       {},
       R"({"channels":" +32abc"})",
       OWNER,
       true,
       R"({"channels":{"status":"ok"}})",
       [](const AppConfig& c) { EXPECT_EQ(c.InputChannels, 32); }},
      {"channels equal input keeps output", [](AppConfig& c) { c.OutputChannels = 8; }, R"({"channels":64})",
       OWNER, false, R"({"channels":{"status":"ok"}})",
       [](const AppConfig& c) { EXPECT_EQ(c.OutputChannels, 8); }},
      {"channels fraction",
       {},
       R"({"channels":16.5})",
       OWNER,
       false,
       R"({"channels":{"message":"Invalid value type for 'channels'. Expected an integer or numeric string.","status":"error"}})",
       {}},
      {"channels bool",
       {},
       R"({"channels":true})",
       OWNER,
       false,
       R"({"channels":{"message":"Invalid value type for 'channels'. Expected an integer or numeric string.","status":"error"}})",
       {}},
      {"channels text beyond int",
       {},
       R"({"channels":"99999999999"})",
       OWNER,
       false,
       R"({"channels":{"message":"Invalid value type for 'channels'. Expected an integer or numeric string.","status":"error"}})",
       {}},
      {"claim on a free device",
       {},
       R"({"role":{"network_role":"owned","multicast_address_base":"239.69.1.0"}})",
       OWNER,
       true,
       R"({"role":{"reason":"Role request processed","status":"ok"}})",
       [](const AppConfig& c) {
         // The request names neither an owner nor an interface. Both come from the connection: the
         // peer address becomes Owner and the local address becomes InterfaceIP.
         EXPECT_STREQ(c.NetRole, "owned");
         EXPECT_STREQ(c.Owner, OWNER);
         EXPECT_STREQ(c.InterfaceIP, LOCAL);
         EXPECT_STREQ(c.McastBase, "239.69.1.0");
         // Run passes an empty connection name here, and the claim stores this text in its place.
         EXPECT_STREQ(c.ManagerName, "Unknown Manager");
       }},
      {"claim by another", Owned, R"({"role":{"network_role":"owned","multicast_address_base":"239.1.0.0"}})",
       OTHER, false, REFUSED, [](const AppConfig& c) { EXPECT_STREQ(c.McastBase, "239.69.1.0"); }},
      {"release by another", Owned, R"({"role":{"network_role":"free"}})", OTHER, false, REFUSED,
       [](const AppConfig& c) { EXPECT_STREQ(c.Owner, OWNER); }},
      {"release by the owner", Owned, R"({"role":{"network_role":"none"}})", OWNER, true,
       R"({"role":{"status":"ok"}})",
       [](const AppConfig& c) {
         // The request said "none" and the stored role is "free": both words release the device,
         // and one spelling is kept.
         EXPECT_STREQ(c.NetRole, "free");
         EXPECT_STREQ(c.Owner, "");
         EXPECT_STREQ(c.ManagerName, "");
         EXPECT_STREQ(c.McastBase, "");
       }},
      {"release when free",
       {},
       R"({"role":{"network_role":"free"}})",
       OTHER,
       true,
       R"({"role":{"status":"ok"}})",
       {}},
      {"owner claims again without a base", Owned, R"({"role":{"network_role":"owned"}})", OWNER, true,
       R"({"role":{"reason":"Role request processed","status":"ok"}})",
       [](const AppConfig& c) { EXPECT_STREQ(c.McastBase, "239.69.1.0"); }},
      {"owned without Owner is open to all", [](AppConfig& c) { SetTextField(c.NetRole, "owned"); },
       R"({"role":{"network_role":"owned"}})", OTHER, true,
       R"({"role":{"reason":"Role request processed","status":"ok"}})",
       [](const AppConfig& c) { EXPECT_STREQ(c.Owner, OTHER); }},
      {"claim with manager_ip from an unknown peer",
       {},
       R"({"role":{"network_role":"owned","manager_ip":"10.1.1.1"}})",
       "",
       true,
       R"({"role":{"reason":"Role request processed","status":"ok"}})",
       [](const AppConfig& c) { EXPECT_STREQ(c.Owner, "10.1.1.1"); }},
      {"shared on a free device", {}, R"({"role":{"network_role":"shared"}})", OWNER, false, REFUSED, {}},
      {"unlisted role", {}, R"({"role":{"network_role":"boss"}})", OWNER, false, "", {}},
      {"role without network_role", {}, R"({"role":{}})", OWNER, false, "", {}},
      {"network_role not a string",
       {},
       R"({"role":{"network_role":5}})",
       OWNER,
       false,
       R"({"error":{"code":"processing_error","message":"[json.exception.type_error.302] type must be string, but is number"}})",
       {}},
      {"base not a string on a release",
       {},
       R"({"role":{"network_role":"free","multicast_address_base":1}})",
       OWNER,
       false,
       R"({"error":{"code":"processing_error","message":"[json.exception.type_error.302] type must be string, but is number"}})",
       {}},
      {"unknown command",
       {},
       R"({"reboot":1})",
       OWNER,
       false,
       R"({"error":{"code":"unknown_command","command":"reboot","message":"The received command is not supported."}})",
       {}},
      {"two members", {}, R"({"samplerate":"96k","channels":8})", OWNER, false, "", {}},
      {"empty object", {}, "{}", OWNER, false, "", {}},
      {"array", {}, "[1]", OWNER, false, "", {}},
      {"bare string", {}, R"("samplerate")", OWNER, false, "", {}},
      {"bare number", {}, "42", OWNER, false, "", {}},
      {"null", {}, "null", OWNER, false, "", {}},
      {"streamrequest gives no reply", {}, R"({"streamrequest":"239.10.0.3"})", OWNER, false, "", {}},
      {"bufferStatusResponse gives no reply",
       {},
       R"({"bufferStatusResponse":{"3":{"max":1,"min":0}}})",
       OWNER,
       false,
       "",
       {}},
  };
  for (const auto& c : cases) {
    // A new object for each row keeps the limit and the stream tables of one row from reaching the
    // next, so rows can be added or reordered freely.
    Interpreter interpreter;
    const auto out = interpreter.Run(c.command, c.setup, c.peer);
    EXPECT_EQ(out.changed, c.changed) << c.name;
    EXPECT_EQ(out.reply, c.reply) << c.name;
    if (c.check) {
      // The expectations inside check do not know which row they belong to; the trace adds the
      // row's name to their failure messages.
      SCOPED_TRACE(c.name);
      c.check(out.cfg);
    }
  }
}

TEST(CommandInterpreter, InvalidJsonIsAnsweredAndSerialisable) {
  Interpreter interpreter;
  const auto notJson = interpreter.Run("{\"samplerate\":");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The rest of the parser's message is left open.
  EXPECT_EQ(notJson.reply.rfind(
                R"({"error":{"code":"invalid_json","message":"[json.exception.parse_error.101])", 0),
            0u)
      << notJson.reply;
  EXPECT_FALSE(notJson.changed);

  // The parser's message quotes the bad byte; the reply still serialises, with U+FFFD in its place.
  const auto badUtf8 = interpreter.Run("{\"name\":\"\xFF\"}");
  EXPECT_NE(badUtf8.reply.find("invalid_json"), std::string::npos);
  // These three bytes are U+FFFD in UTF-8.
  EXPECT_NE(badUtf8.reply.find("\xEF\xBF\xBD"), std::string::npos) << badUtf8.reply;
}

// Each line starts with a complete, valid samplerate command followed by something else. Had the
// interpreter stopped reading after the first value, the rate would become 96000 and the changed
// flag would be set.
TEST(CommandInterpreter, OnlyAWholeLineOfOneValueIsACommand) {
  using namespace std::string_literals;
  // The s suffix uses the length of the literal, so NUL bytes and the text behind them stay in the
  // string. Without it the conversion from a C string would end at the first NUL and leave a valid
  // command.
  const std::string lines[] = {
      "{\"samplerate\":\"96k\"}\0"s,
      "{\"samplerate\":\"96k\"}\0{\"channels\":8}"s,
      "{\"samplerate\":\"96k\"}\0 trailing bytes \xFF"s,
      "{\"samplerate\":\"96k\"} \0"s,
      "{\"samplerate\":\"96k\"} x"s,
      "{\"samplerate\":\"96k\"}{\"channels\":8}"s,
      "{\"samplerate\":\"96k\"},"s,
      "{\"samplerate\":\"96k\"} // comment"s,
  };
  for (const auto& line : lines) {
    Interpreter interpreter;
    const auto out = interpreter.Run(line);
    // Serialising the line as a JSON string turns its NUL bytes into visible escapes in the
    // failure message.
    EXPECT_FALSE(out.changed) << SerializeJson(line);
    EXPECT_EQ(out.cfg.SampleRate, AppConfig{}.SampleRate) << SerializeJson(line);
    EXPECT_EQ(
        out.reply.rfind(R"({"error":{"code":"invalid_json","message":"[json.exception.parse_error.101])", 0),
        0u)
        << out.reply;
  }
  // White space after the value is part of a whole line.
  Interpreter interpreter;
  EXPECT_TRUE(interpreter.Run("{\"samplerate\":\"96k\"} \t\r\n").changed);
}

// The limit and the configured channel count follow different rules. The limit takes the requested
// number itself, but not less than 8, while the configuration takes one of the selectable sizes.
TEST(CommandInterpreter, ChannelsSetTheLimitOnlyWhenANumberArrives) {
  Interpreter interpreter;
  interpreter.Run(R"({"channels":"24"})");
  // The same command sets InputChannels to 16; the limit keeps the 24.
  EXPECT_EQ(interpreter.maxChannels.load(), 24);
  interpreter.Run(R"({"channels":4})");
  EXPECT_EQ(interpreter.maxChannels.load(), 8);
  // Neither text without a leading number nor a fraction yields an integer, so the 8 from the
  // previous command has to survive both.
  interpreter.Run(R"({"channels":"abc"})");
  interpreter.Run(R"({"channels":16.5})");
  EXPECT_EQ(interpreter.maxChannels.load(), 8);
}

TEST(CommandInterpreter, SampleRateAndChannelsAreTheOwnersWhileOwned) {
  const std::string ownedError = R"({"message":"Device is owned by another manager","status":"error"})";
  // An empty peer address stands for an unknown sender, which must be refused just like a known
  // non-owner.
  for (const std::string& peer : {std::string(OTHER), std::string("")}) {
    Interpreter interpreter;
    auto rate = interpreter.Run(R"({"samplerate":"96k"})", Owned, peer);
    EXPECT_FALSE(rate.changed);
    EXPECT_EQ(rate.reply, R"({"samplerate":)" + ownedError + "}");
    EXPECT_EQ(rate.cfg.SampleRate, 48000);
    auto channels = interpreter.Run(R"({"channels":8})", Owned, peer);
    EXPECT_FALSE(channels.changed);
    EXPECT_EQ(channels.reply, R"({"channels":)" + ownedError + "}");
    // 64 is the default count, so the refused 8 did not reach the configuration.
    EXPECT_EQ(channels.cfg.InputChannels, 64);
    EXPECT_EQ(interpreter.maxChannels.load(), 128) << "the limit is the owner's too";
  }
  // The same two commands succeed when the owner sends them, which shows that the refusals above
  // depend on the peer and not on the device being owned.
  Interpreter interpreter;
  EXPECT_TRUE(interpreter.Run(R"({"samplerate":"96k"})", Owned, OWNER).changed);
  EXPECT_TRUE(interpreter.Run(R"({"channels":8})", Owned, OWNER).changed);
  // Stream requests stay open to every manager.
  interpreter.Run(R"({"streamrequest":"239.69.1.2"})", Owned, OTHER);
  EXPECT_EQ(interpreter.streams.GetActiveStreamIds(), (std::set<int>{2}));
}

TEST(CommandInterpreter, ManagerNames) {
  Interpreter interpreter;
  // A non-owner's name stays with its connection...
  auto named = interpreter.Run(R"({"modelid":{"name":"Console A"}})", Owned, OTHER);
  EXPECT_FALSE(named.changed);
  EXPECT_EQ(named.managerName, "Console A");
  EXPECT_STREQ(named.cfg.ManagerName, "Desk");
  // ...and becomes ManagerName when that connection claims.
  auto claim = interpreter.Run(R"({"role":{"network_role":"owned"}})", {}, OTHER, LOCAL, "Console A");
  EXPECT_STREQ(claim.cfg.ManagerName, "Console A");
  // The owner's new name updates the configuration.
  auto renamed = interpreter.Run(R"({"model":{"name":"Desk 2"}})", Owned, OWNER);
  EXPECT_TRUE(renamed.changed);
  EXPECT_STREQ(renamed.cfg.ManagerName, "Desk 2");
  EXPECT_EQ(renamed.reply, "");
  // Owned already stores "Desk", so the repeated name is no change. A name that is not text, as in
  // the next line, changes nothing either.
  EXPECT_FALSE(interpreter.Run(R"({"model":{"name":"Desk"}})", Owned, OWNER).changed);
  EXPECT_FALSE(interpreter.Run(R"({"model":{"name":7}})", Owned, OWNER).changed);

  // Names longer than the field are cut at a character boundary.
  const std::string longName = std::string(62, 'a') + "ü";
  auto cut = interpreter.Run(R"({"model":{"name":")" + longName + "\"}}", Owned, OWNER);
  EXPECT_EQ(std::string(cut.cfg.ManagerName), std::string(62, 'a'));
  // Told again, such a name is what the field already holds: no change.
  const auto holdsCut = [&](AppConfig& c) {
    Owned(c);
    SetTextField(c.ManagerName, longName);
  };
  EXPECT_FALSE(interpreter.Run(R"({"model":{"name":")" + longName + "\"}}", holdsCut, OWNER).changed);
  // 62 letters and a "b" are 63 bytes and fit completely, so this name differs from the stored 62
  // letters and counts as a change.
  EXPECT_TRUE(
      interpreter.Run(R"({"model":{"name":")" + std::string(62, 'a') + "b\"}}", holdsCut, OWNER).changed);
}

// An escaped NUL would end the text in every field and C string that carries
// it on, hiding what follows: such a text is refused as a malformed value is.
TEST(CommandInterpreter, TextWithAnEscapedNulIsRefused) {
  const std::string refused =
      R"({"error":{"code":"processing_error","message":"text value holds a NUL character"}})";
  // Has no expected result of its own because all rows must end the same way: one error text, no
  // change and no stream.
  struct NulCase {
    const char* name;
    std::function<void(AppConfig&)> setup;
    std::string command;
    std::string peer;
  };
  const NulCase cases[] = {
      {"claim with a base",
       {},
       R"({"role":{"network_role":"owned","multicast_address_base":"\u0000x"}})",
       OWNER},
      {"claim with a base cut short",
       {},
       R"({"role":{"network_role":"owned","multicast_address_base":"239.1.0.0\u0000x"}})",
       OWNER},
      {"claim with manager_ip",
       {},
       R"({"role":{"network_role":"owned","manager_ip":"10.1.1.1\u0000x"}})",
       ""},
      {"role name", {}, R"({"role":{"network_role":"owned\u0000"}})", OWNER},
      {"release with a base", Owned, R"({"role":{"network_role":"free","multicast_address_base":"\u0000"}})",
       OWNER},
      {"owner's new name", Owned, R"({"model":{"name":"Desk\u0000 2"}})", OWNER},
      {"a connection's name", Owned, R"({"modelid":{"name":"\u0000Console"}})", OTHER},
      {"stream request", {}, R"({"streamrequest":"239.10.0.3\u0000x"})", OWNER},
      {"stream request object", {}, R"({"streamrequest":{"multicast_address":"239.10.0.3\u0000x"}})", OWNER},
      {"stream request action",
       {},
       R"({"streamrequest":{"multicast_address":"239.10.0.3","action":"activate\u0000"}})",
       OWNER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interpreter interpreter;
    // The connection starts with a name, so a replaced or shortened one would be noticed
    // afterwards.
    const auto out = interpreter.Run(c.command, c.setup, c.peer, LOCAL, "Named");
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(out.reply, refused);
    AppConfig before;
    // Repeats the setup on a second configuration to get the state before the command. A partly
    // applied claim, such as a new role without a base, would differ from it.
    if (c.setup) c.setup(before);
    EXPECT_STREQ(out.cfg.NetRole, before.NetRole);
    EXPECT_STREQ(out.cfg.McastBase, before.McastBase);
    EXPECT_STREQ(out.cfg.Owner, before.Owner);
    EXPECT_STREQ(out.cfg.ManagerName, before.ManagerName);
    EXPECT_EQ(out.managerName, "Named");
    EXPECT_TRUE(interpreter.streams.GetActiveStreamIds().empty());
  }
}

TEST(CommandInterpreter, ClaimAdoptsOnlyARealInterface) {
  Interpreter interpreter;
  for (const std::string& local : {std::string("127.0.0.1"), std::string("0.0.0.0")}) {
    auto out = interpreter.Run(R"({"role":{"network_role":"owned"}})",
                               [](AppConfig& c) { SetTextField(c.InterfaceIP, "10.0.0.9"); }, OWNER, local);
    EXPECT_TRUE(out.changed);
    EXPECT_STREQ(out.cfg.InterfaceIP, "10.0.0.9") << local;
  }
}

// The steps build on each other through the shared stream tables: ids come and go in the active
// set as requests arrive, and each expectation covers everything sent so far.
TEST(CommandInterpreter, StreamRequests) {
  Interpreter interpreter;
  // A plain string is an activation; the object form names its action.
  interpreter.Run(R"({"streamrequest":"239.10.0.3"})");
  EXPECT_EQ(interpreter.streams.GetActiveStreamIds(), (std::set<int>{3}));
  interpreter.Run(R"({"streamrequest":{"multicast_address":"239.10.0.4","action":"activate"}})");
  interpreter.Run(R"({"streamrequest":{"multicast_address":"239.10.0.3","action":"stop"}})");
  // An object without an address is passed over: the set still holds only 4, after 4 was activated
  // and 3 stopped.
  interpreter.Run(R"({"streamrequest":{"action":"activate"}})");
  EXPECT_EQ(interpreter.streams.GetActiveStreamIds(), (std::set<int>{4}));
  // Text that is not an address still activates a stream, under id 255.
  interpreter.Run(R"({"streamrequest":"no address"})");
  EXPECT_EQ(interpreter.streams.GetActiveStreamIds(), (std::set<int>{4, 255}));
  auto wrongType = interpreter.Run(R"({"streamrequest":{"multicast_address":3}})");
  EXPECT_NE(wrongType.reply.find("processing_error"), std::string::npos);
}

TEST(CommandInterpreter, BufferReportsSkipWhatIsNotAStreamReport) {
  Interpreter interpreter;
  interpreter.Run(R"({"bufferStatusResponse":{"3":{"max":40,"min":12},"x":{"max":1}}})");
  interpreter.Run(R"({"bufferStatusResponse":{"3":{"max":30,"min":8}}})");
  // Reports for one stream are merged into extremes: the larger max of 40 and 30 and the smaller
  // min of 12 and 8 give {40, 8}. The entry "x" is skipped because it is no stream number, without
  // spoiling the entry next to it.
  EXPECT_EQ(interpreter.streams.GetBufferStatus(), (BufferStatusTable{{3, {40, 8}}}));

  // Numbers are cut to integers and booleans count as 0 or 1, so 2.9 gives 2 and true gives 1; a
  // missing min counts as 0. Text, arrays and null are skipped, as are values beyond an int, such
  // as 5000000000, and ids outside the accepted range: 255 is taken, while 256 and -1 are not.
  interpreter.Run(R"({"bufferStatusResponse":{
      "4":{"max":2.9,"min":false}, "5":{"max":true}, "6":{"max":"1"}, "7":[1], "8":{"min":null},
      "256":{"max":1,"min":1}, "-1":{"max":1,"min":1}, "9":{"max":5000000000,"min":0},
      "10":{"max":1e300,"min":0}, "99999999999":{"max":1,"min":1}, "255":{"max":1,"min":1}}})");
  EXPECT_EQ(interpreter.streams.GetBufferStatus(),
            (BufferStatusTable{{3, {40, 8}}, {4, {2, 0}}, {5, {1, 0}}, {255, {1, 1}}}));
}

}  // namespace
