#!/usr/bin/env python3
# Next daily and weekly slots in Europe/Berlin computed with zoneinfo, for
# times of day around both changes of 2026. A local time the clock skips or
# passes twice reads with the offset in force before the change (fold 0).
# Prints "kind|time|days|now|next" lines, times in UTC, "-" for no slot.
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

zone = ZoneInfo("Europe/Berlin")
utc = timezone.utc


def slot(day, hh, mm):
    return datetime(day.year, day.month, day.day, hh, mm, tzinfo=zone).astimezone(utc)


def next_run(kind, hhmm, days, now):
    hh, mm = (int(x) for x in hhmm.split(":"))
    today = now.astimezone(zone).date()
    if kind == "daily":
        s = slot(today, hh, mm)
        return s if s > now else slot(today + timedelta(days=1), hh, mm)
    for i in range(8):
        d = today + timedelta(days=i)
        if d.isoweekday() in days:
            s = slot(d, hh, mm)
            if s > now:
                return s
    return None


def text(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


cases = [("daily", t, ()) for t in ("00:00", "02:30", "03:00", "7:15", "23:59")]
cases += [("weekly", "02:30", (7,)), ("weekly", "10:00", (1, 3)), ("weekly", "18:00", ())]
for start in (datetime(2026, 3, 27, tzinfo=utc), datetime(2026, 10, 23, tzinfo=utc)):
    for step in range(0, 4 * 24, 5):
        now = start + timedelta(hours=step, minutes=17)
        for kind, hhmm, days in cases:
            got = next_run(kind, hhmm, days, now)
            print("|".join([kind, hhmm, ",".join(map(str, days)), text(now), text(got) if got else "-"]))
