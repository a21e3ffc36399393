/*
 * Checks how schedule arguments are read, refused and described. The first two tests run tables of
 * argument lists through parse: accepted lists are compared with the exact JSON of the schedule
 * and sent back through scheduleArgs, refused ones with the exact message. The text test builds
 * most of its schedules through parse too, so a fault in parsing shows up there as well.
 */
#include "internal/console/due/schedule_args.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/strings.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::due {

using settings::Config;

namespace {

using settings::testing::TempHome;

// The parser's message and option list go into a stream that is thrown away, so refused cases do
// not fill standard error.
base::Result<trigger::Schedule> parse(std::vector<std::string> args) {
  std::ostringstream quiet;
  return parseSchedule(args, &quiet);
}

TEST(ParseSchedule, AcceptedArgumentsAndTheirRecord) {
  TempHome home;
  // The rows cover the less obvious readings: an hour with one digit, the time after the options,
  // blanks and repeats in lists, a negative delay that counts as not given, and a retry without
  // hours that gets 6.
  struct {
    std::vector<std::string> args;
    const char* json;
  } cases[] = {
      {{"2:00"}, R"({"kind":"daily","time":"02:00","conditions":{}})"},
      {{"-days", "5, 1,1", "18:30"}, R"({"kind":"weekly","time":"18:30","days":[5,1,1],"conditions":{}})"},
      {{"-events", " boot ,logon,boot", "-min-gap=45"},
       R"({"kind":"events","events":["boot","logon"],"minGapMinutes":45,"conditions":{}})"},
      {{"-events", "boot", "-min-gap", "0", "-start-delay", "-3"},
       R"({"kind":"events","events":["boot"],"minGapMinutes":0,"conditions":{}})"},
      {{"-every", "60", "-retry", "30"},
       R"({"kind":"interval","minutes":60,"conditions":{},"retry":{"everyMinutes":30,"forHours":6}})"},
      {{"03:00", "-ac-power", "-min-battery", "40", "-not-metered", "-no-keep-awake", "-eject-after", "-max-age",
        "24", "-start-delay", "0"},
       R"({"kind":"daily","time":"03:00","startupDelayMinutes":0,"maxAgeHours":24,)"
       R"("conditions":{"acPower":true,"minBattery":40,"notMetered":true},"preventSleep":false,"ejectAfter":true})"},
  };
  for (const auto& k : cases) {
    auto s = parse(k.args);
    ASSERT_TRUE(s) << base::Join(k.args, " ") << ": " << s.error().Message();
    // The dump is compared as text, so the order of the fields and the absence of unset ones are
    // part of the check; an explicit 0 for the gap or the delay must appear.
    EXPECT_EQ(trigger::ToJson(*s).dump(), k.json) << base::Join(k.args, " ");
    // The way back gives the same schedule.
    auto again = parse(scheduleArgs(*s));
    ASSERT_TRUE(again) << base::Join(scheduleArgs(*s), " ");
    EXPECT_EQ(*again, *s);
  }
}

TEST(ParseSchedule, RefusalsAndTheirTexts) {
  TempHome home;
  // Several rows sit one step past a limit: hour 24, minute 60, day 8, a delay of 121, a retry
  // every 4 minutes.
  struct {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{}, "Uhrzeit (HH:MM) oder -events angeben, oder schedule off"},
      {{"24:00"}, "Uhrzeit als HH:MM, z. B. 02:00"},
      {{"02:60"}, "Uhrzeit als HH:MM, z. B. 02:00"},
      {{"2:5"}, "Uhrzeit als HH:MM, z. B. 02:00"},
      {{"02:00:00"}, "Uhrzeit als HH:MM, z. B. 02:00"},
      {{"02:00", "03:00"}, "unerwartet: 03:00"},
      {{"-events", "boot,,logon"}, "unbekanntes Ereignis \"\" (boot, resume, logon, logoff, lock, target, network)"},
      {{"-events", "Boot"}, "unbekanntes Ereignis \"Boot\" (boot, resume, logon, logoff, lock, target, network)"},
      {{"-events", "logon", "-min-gap", "20"},
       "-min-gap: bei Anmelden, Abmelden, Sperren und Ziel mindestens 30 Minuten"},
      {{"02:00", "-every", "60"}, "-every und eine Uhrzeit schließen sich aus"},
      {{"-every", "60", "02:00"}, "-every und eine Uhrzeit schließen sich aus"},
      {{"-every", "10"}, "-every: 15 bis 1440 Minuten"},
      {{"02:00", "-days", "1,8"}, "-days: Wochentage 1 (Montag) bis 7"},
      {{"02:00", "-start-delay", "121"}, "-start-delay: höchstens 120 Minuten"},
      {{"02:00", "-max-age", "-1"}, "-max-age: 0 bis 8760 Stunden"},
      {{"02:00", "-min-battery", "-5"}, "-min-battery: 0 bis 100"},
      {{"02:00", "-retry", "4/6"}, "-retry: MINUTEN/STUNDEN, z. B. 30/6"},
      {{"02:00", "-retry", "30/0"}, "-retry: MINUTEN/STUNDEN, z. B. 30/6"},
  };
  for (const auto& k : cases) {
    auto s = parse(k.args);
    ASSERT_FALSE(s) << base::Join(k.args, " ");
    EXPECT_EQ(s.error().Message(), k.text) << base::Join(k.args, " ");
  }
  // A wrong option is the option parser's own error, with its list written.
  std::ostringstream listed;
  // No option is called -weekly, so the error comes before parseSchedule's own checks; finding
  // -every in the stream shows that the option list was written.
  auto bad = parseSchedule({"02:00", "-weekly"}, &listed);
  EXPECT_FALSE(bad);
  EXPECT_NE(listed.str().find("-every"), std::string::npos);
}

TEST(ScheduleText, DescribesTheSchedule) {
  TempHome home;
  // A refused list is reported by EXPECT_TRUE and then gives an empty text instead of reading a
  // schedule that is not there.
  auto text = [](std::vector<std::string> args) {
    auto s = parse(args);
    EXPECT_TRUE(s) << base::Join(args, " ");
    return s ? scheduleText(std::optional<trigger::Schedule>(*s)) : "";
  };
  EXPECT_EQ(text({"02:00"}), "täglich um 02:00");
  EXPECT_EQ(text({"18:30", "-days", "1,3,5", "-events", "target", "-ac-power", "-min-battery", "40"}),
            "Mo, Mi, Fr um 18:30; wenn das Ziel angeschlossen wird (nur am Netzteil, Akku ab 40 %)");
  EXPECT_EQ(text({"-every", "120"}), "alle 2 Stunde(n)");
  EXPECT_EQ(text({"-every", "90"}), "alle 90 Minuten");
  EXPECT_EQ(text({"-every", "60"}), "alle 1 Stunde(n)");
  EXPECT_EQ(text({"-events", "boot,logon"}), "nach dem Start, bei der Anmeldung; spätestens nach 72 Stunden");
  EXPECT_EQ(text({"02:00", "-events", "resume", "-not-metered"}),
            "täglich um 02:00; nach dem Aufwachen (nur nicht über getaktete Verbindung)");
  EXPECT_EQ(scheduleText(std::optional<trigger::Schedule>()), "keiner");
  // A day outside the week, from a file edited by hand, is shown as it is.
  trigger::Schedule odd{.Kind = "weekly", .Time = "02:00", .Days = {9}};
  EXPECT_EQ(scheduleText(std::optional<trigger::Schedule>(odd)), "9 um 02:00");
  // The texts are English from here on, so the German expectations have to come before this line.
  ASSERT_TRUE(lang::Set("en"));
  EXPECT_EQ(text({"02:00"}), "daily at 02:00");
  EXPECT_EQ(waitingText("battery"), "battery or no mains power");
  EXPECT_EQ(waitingText("elsewhere"), "elsewhere");
}

TEST(ScheduleText, StaleAfterForTheFirstPlan) {
  TempHome home;
  Config c;
  EXPECT_EQ(staleAfterFor(c).count(), 72);
  // One fixed day a week gives 216 hours, nine days, which is longer than the seven days between
  // two runs.
  c.schedule = base::OrderedJson{{"kind", "weekly"}, {"time", "02:00"}, {"days", {3}}};
  EXPECT_EQ(staleAfterFor(c).count(), 9 * 24);
  // Without the image plan this configuration has no first plan left, so the 72 hours return.
  c.noImage = true;
  EXPECT_EQ(staleAfterFor(c).count(), 72);
}

}  // namespace
}  // namespace quorvane::due
