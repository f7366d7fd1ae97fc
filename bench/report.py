#!/usr/bin/env python3
"""Tables of a bench/run.sh run.

  report.py DIR RESULTS LABEL < params.json

DIR holds the raw figures run.sh wrote (load.tsv, calls.tsv, instructions.tsv, idle.tsv,
slow.tsv; a part that did not run leaves its file empty). Prints the section and writes it into
RESULTS under "## LABEL", replacing an earlier section of that name and keeping every other.
"""
import datetime
import json
import os
import re
import statistics
import sys

NAMES = {"nginx": "nginx", "fiber": "lanvex-serve, fibers", "thread": "lanvex-serve, threads"}
ORDER = ["nginx", "fiber", "thread"]
med = statistics.median


def rows(directory, name):
    try:
        with open(os.path.join(directory, name)) as f:
            return [line.rstrip("\n").split("\t") for line in f if line.strip()]
    except FileNotFoundError:
        return []


def servers_of(table, column):
    seen = {r[column] for r in table}
    return [s for s in ORDER if s in seen] + sorted(seen - set(ORDER))


def spread(values, fmt):
    return (fmt.format(min(values)) + "–" + fmt.format(max(values))) if values else "—"


def ratio(a, b):
    return "—" if a is None or not b else f"{a / b:.2f}"


def main():
    directory, path, label = sys.argv[1:4]
    p = json.load(sys.stdin)
    load_rows = rows(directory, "load.tsv")
    call_rows = rows(directory, "calls.tsv")
    instr_rows = rows(directory, "instructions.tsv")
    idle_rows = rows(directory, "idle.tsv")
    slow_rows = rows(directory, "slow.tsv")

    loads = ([float(r[6]) for r in load_rows] + [float(r[4]) for r in call_rows] +
             [float(r[5]) for r in instr_rows] + [float(r[5]) for r in idle_rows] +
             [float(r[4]) for r in slow_rows])
    # wrk and the server under test account for about two of the load average on their own.
    contended = bool(loads) and max(loads) > p["nproc"] + 2

    out = [f"## {label}\n"]
    out.append(f"{datetime.datetime.now():%Y-%m-%d %H:%M}; machine: {p['nproc']} CPUs "
               f"({p['cpu']}), kernel {p['kernel']}; nginx {p['nginx']}, {p['wrk']}, "
               f"{p['strace']}, {p['valgrind']}; {p['runs']} round{'s' if p['runs'] != 1 else ''}, every server once per round "
               f"and scenario, {p['duration']} s per wrk run. Command: `{p['command']}`.\n")
    if p["note"]:
        out.append(p["note"] + "\n")
    if contended:
        out.append(f"Taken under contention: the load average before a run reached "
                   f"{max(loads):.1f} on {p['nproc']} CPUs (the benchmark alone makes about 2), "
                   "so other work shared the cores; compare the ratios of this run, not its "
                   "absolute figures.\n")

    # --- A, B, C ---------------------------------------------------------------------------
    figures = {}
    if load_rows:
        out.append("| scenario | protocol | server | req/s median | req/s min–max | req/s ÷ nginx "
                   "| p99 ms median | p99 min–max | p99 ÷ nginx | errors | server CPU µs/req "
                   "| load avg |")
        out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        names = {"A": f"A close, {p['clients']} clients",
                 "B": f"B close, {p['many_clients']} clients",
                 "C": f"C keep-alive, {p['clients']} clients"}
        protocols = sorted({r[1] for r in load_rows}, key=lambda x: (x != "http", x))
        for scenario in "ABC":
            for proto in protocols:
                mine_all = [r for r in load_rows if r[0] == scenario and r[1] == proto]
                for server in servers_of(mine_all, 2):
                    mine = [r for r in mine_all if r[2] == server]
                    rps = [float(r[3]) for r in mine]
                    p99 = [float(r[4]) for r in mine]
                    figures[scenario, proto, server] = (
                        med(rps), med(p99), sum(int(r[5]) for r in mine),
                        [float(r[7]) for r in mine], [float(r[6]) for r in mine], rps, p99)
                for server in servers_of(mine_all, 2):
                    rps, p99, errors, cpu, run_loads, all_rps, all_p99 = figures[
                        scenario, proto, server]
                    base = figures.get((scenario, proto, "nginx"))
                    out.append(
                        f"| {names[scenario]} | {proto} | {NAMES.get(server, server)} | "
                        f"{rps:,.0f} | {spread(all_rps, '{:,.0f}')} | "
                        f"{ratio(rps, base[0] if base else None)} | {p99:.2f} | "
                        f"{spread(all_p99, '{:.2f}')} | {ratio(p99, base[1] if base else None)} | "
                        f"{errors} | {med(cpu):.0f} | {spread(run_loads, '{:.1f}')} |")
        out.append("")
        out.append("Server CPU is the user and system time of the server's processes over a run, "
                   "divided by the requests wrk completed; the ratios divide the medians by "
                   "nginx's of the same scenario and protocol in this run.\n")

    # --- Per request ---------------------------------------------------------------------------
    per_request = {}
    details = []
    for r in call_rows:
        mode, server, requests, total = r[0], r[1], int(r[2]), int(r[3])
        if requests <= 0:
            continue
        per_request[("calls", mode, server)] = total / requests
        kinds = []
        for item in r[5:]:
            name, count = item.split("=")
            if int(count) / requests >= 0.05:
                kinds.append(f"{name} {int(count) / requests:.2f}")
        details.append((server, mode, requests, ", ".join(kinds)))
    for mode in ("close", "keep"):
        for server in servers_of(instr_rows, 1):
            mine = [r for r in instr_rows if r[0] == mode and r[1] == server]
            base = [int(r[4]) for r in mine if r[2] == "0"]
            counted = [r for r in mine if r[2] != "0"]
            if base and counted and int(counted[0][3]) > 0:
                per_request[("instructions", mode, server)] = (
                    (int(counted[0][4]) - base[0]) / int(counted[0][3]))
                per_request[("instructions requests", mode, server)] = int(counted[0][3])
    if call_rows or instr_rows:
        out.append("| per request | system calls, close | system calls, keep-alive "
                   "| user-space instructions, close | user-space instructions, keep-alive |")
        out.append("|---|---|---|---|---|")
        for server in servers_of(call_rows + [[r[0], r[1]] for r in instr_rows], 1):
            cells = []
            for what, fmt in (("calls", "{:.2f}"), ("instructions", "{:,.0f}")):
                for mode in ("close", "keep"):
                    v = per_request.get((what, mode, server))
                    cells.append("—" if v is None else fmt.format(v))
            out.append(f"| {NAMES.get(server, server)} | " + " | ".join(cells) + " |")
        out.append("")
        if details:
            out.append("| system calls per request by kind (≥ 0.05) | server | requests counted "
                       "| calls |")
            out.append("|---|---|---|---|")
            for server, mode, requests, kinds in sorted(
                    details, key=lambda d: (d[1] != "close", ORDER.index(d[0])
                                            if d[0] in ORDER else 9)):
                out.append(f"| {'close' if mode == 'close' else 'keep-alive'} | "
                           f"{NAMES.get(server, server)} | {requests:,} | {kinds} |")
            out.append("")
        out.append(f"System calls: `strace -c -f` attached to the server (nginx: its two "
                   f"workers) for one wrk run of {p['trace_seconds']} s at {p['clients']} "
                   "clients after a warm-up of 1 s, divided by the requests answered meanwhile "
                   "(the server's access lines; strace slows the server, so this counts calls, "
                   "not their time). Instructions: `valgrind --tool=callgrind` over the whole "
                   f"server (nginx: master and workers) for {p['counted']:,} requests by wrk at "
                   f"{p['clients']} clients, less a run of the same server that answered none "
                   "(start-up and stop), divided by the requests answered; user space only "
                   "(this machine's perf has no hardware counters).\n")

    # --- D ---------------------------------------------------------------------------------------
    d_figures = {}
    if idle_rows:
        out.append(f"| D | server | RSS with {p['idle']:,} idle, median (min–max) | threads | "
                   f"stop with {p['idle']:,} open, median (min–max) | stop with "
                   f"{p['stop_conns']:,} open, median (min–max) | load avg |")
        out.append("|---|---|---|---|---|---|---|")
        for server in servers_of(idle_rows, 1):
            mine = [r for r in idle_rows if r[1] == server]
            rss = [int(r[2]) for r in mine if r[0] == "idle"]
            threads = [int(r[3]) for r in mine if r[0] == "idle"]

            def stops(kind):
                values = [r[4] for r in mine if r[0] == kind]
                ok = [float(v) for v in values if v != "failed"]
                failed = len(values) - len(ok)
                text = f"{med(ok):.3f} s ({spread(ok, '{:.3f}')})" if ok else "—"
                if failed:
                    text += f", {failed} of {len(values)} killed after the stop time-out"
                return (med(ok) if ok and not failed else None), text

            many, many_text = stops("idle")
            few, few_text = stops("few")
            d_figures[server] = (med(rss) if rss else None, many, few)
            out.append(f"| D | {NAMES.get(server, server)} | "
                       f"{med(rss):.0f} MiB ({spread(rss, '{}')}) | {med(threads):.0f} | "
                       f"{many_text} | {few_text} | "
                       f"{spread([float(r[5]) for r in mine], '{:.1f}')} |")
        out.append("")
        out.append("RSS is VmRSS of the server's processes summed (nginx: master and workers) "
                   "once every connection holds one answered request; a stop is SIGTERM until "
                   "the process has ended. lanvex-serve runs with `--keep-alive "
                   "--max-connections 0 --header-timeout 0 --read-timeout 0` here, so that it "
                   "holds every connection however long the client takes to open them.\n")

    # --- E ---------------------------------------------------------------------------------------
    e_figures = {}
    if slow_rows:
        out.append(f"| E, {p['slow']:,} slow clients | server | req/s without them, median | "
                   "req/s with them, median (min–max) | with ÷ without | with them ÷ nginx "
                   "with them | p99 ms with them | errors without | errors with | crowd "
                   "ended by the server | server RSS with them | threads | load avg |")
        out.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for mode in ("close", "keep"):
            for server in servers_of(slow_rows, 0):
                without = [r for r in load_rows if r[0] == f"E0 {mode}" and r[2] == server]
                with_ = [r for r in load_rows if r[0] == f"E1 {mode}" and r[2] == server]
                crowd = [r for r in slow_rows if r[0] == server]
                if not without or not with_:
                    continue
                rps0 = med([float(r[3]) for r in without])
                rps1_all = [float(r[3]) for r in with_]
                rps1 = med(rps1_all)
                e_figures[mode, server] = (rps1, sum(int(r[5]) for r in with_))
                base = [float(r[3]) for r in load_rows if r[0] == f"E1 {mode}" and
                        r[2] == "nginx"]
                ended = [r[1] for r in crowd]
                ended_max = max((int(e) for e in ended if e.isdigit()), default=None)
                ended_text = ("unknown" if ended_max is None else
                              f"{ended_max:,} of {p['slow']:,}" + (" (most in a round)"
                                                                    if len(ended) > 1 else ""))
                e_figures["ended", server] = ended_max if all(e.isdigit() for e in ended) \
                    else None
                out.append(
                    f"| {'close' if mode == 'close' else 'keep-alive'}, {p['clients']} clients | "
                    f"{NAMES.get(server, server)} | {rps0:,.0f} | {rps1:,.0f} "
                    f"({spread(rps1_all, '{:,.0f}')}) | {rps1 / rps0:.2f} | "
                    f"{ratio(rps1, med(base) if base else None)} | "
                    f"{med([float(r[4]) for r in with_]):.2f} | "
                    f"{sum(int(r[5]) for r in without)} | {sum(int(r[5]) for r in with_)} | "
                    f"{ended_text} | {med([int(r[2]) for r in crowd]):.0f} MiB | "
                    f"{med([int(r[3]) for r in crowd]):.0f} | "
                    f"{spread([float(r[6]) for r in without + with_], '{:.1f}')} |")
        out.append("")
        out.append(f"Each slow client (`bench/idle_clients.py PORT {p['slow']} --unfinished`) "
                   "sent `GET / HTTP/1.1` and a Host line and never finished its head; they all "
                   "come from 127.0.0.1. lanvex-serve runs with `--keep-alive "
                   f"--max-connections {p['slow'] + 400}` and, as everywhere here, "
                   "`--max-connections-per-address 0`: with the per-address limit (at most 128 "
                   "from one address) it would refuse the crowd with 503 by design, and its "
                   "default connection limit leaves room for fewer than the crowd and the "
                   "measuring clients. Per server and round: wrk without the crowd (close, then "
                   f"keep-alive, {p['slow_duration']} s each), the crowd opened, RSS and threads "
                   "read, wrk with the crowd held, the crowd released; \"ended by the server\" "
                   "counts crowd connections the server closed or answered while they were "
                   "held (both servers' header time-out is 60 s).")
        if p["slow_note"]:
            out.append(p["slow_note"])
        out.append("")

    # --- Targets -------------------------------------------------------------------------------
    def load_ratio(scenario, server, index):
        mine = figures.get((scenario, "http", server))
        base = figures.get((scenario, "http", "nginx"))
        return mine[index] / base[index] if mine and base else None

    def d_value(server, index):
        return d_figures.get(server, (None, None, None))[index]

    def e_value(server):
        ended = e_figures.get(("ended", server))
        errors = [e_figures[m, server][1] for m in ("close", "keep") if (m, server) in e_figures]
        if ended is None or not errors:
            return None
        return (ended, sum(errors))

    x = "{:.2f}×"
    targets = [
        (f"C keep-alive req/s ≥ 1.0× nginx", lambda s: load_ratio("C", s, 0),
         lambda v: v >= 1.0, x),
        (f"A close req/s ≥ 0.9× nginx", lambda s: load_ratio("A", s, 0), lambda v: v >= 0.9, x),
        (f"A close req/s, goal ≥ 1.0× nginx", lambda s: load_ratio("A", s, 0),
         lambda v: v >= 1.0, x),
        ("A close p99 ≤ 1.5× nginx", lambda s: load_ratio("A", s, 1), lambda v: v <= 1.5, x),
        ("C keep-alive p99 ≤ 1.5× nginx", lambda s: load_ratio("C", s, 1),
         lambda v: v <= 1.5, x),
        (f"B close, {p['many_clients']} clients: no errors",
         lambda s: figures.get(("B", "http", s), (0, 0, None))[2], lambda v: v == 0, "{}"),
        (f"B close, {p['many_clients']} clients: p99 ≤ 2× nginx",
         lambda s: load_ratio("B", s, 1), lambda v: v <= 2, x),
        (f"D {p['idle']:,} idle ≤ 60 MiB RSS", lambda s: d_value(s, 0), lambda v: v <= 60,
         "{:.0f} MiB"),
        (f"E {p['slow']:,} slow clients held while others are served without errors",
         e_value, lambda v: v[0] == 0 and v[1] == 0, "ended {0[0]}, errors {0[1]}"),
        (f"D stop with {p['idle']:,} open < 0.5 s (median)", lambda s: d_value(s, 1),
         lambda v: v < 0.5, "{:.3f} s"),
    ]
    out.append("| target (lanvex-serve with fibers) | fibers, this run | | threads, this run |")
    out.append("|---|---|---|---|")
    for name, value, ok, fmt in targets:
        fiber, thread = value("fiber"), value("thread")
        verdict = "—" if fiber is None else ("met" if ok(fiber) else "not met")
        out.append(f"| {name} | {'—' if fiber is None else fmt.format(fiber)} | {verdict} | "
                   f"{'—' if thread is None else fmt.format(thread)} |")
    out.append("")

    d = p["duration"]
    out.append("Commands (PORT is the server's; lanvex-serve runs with `--scheduler fiber` or "
               "`--scheduler thread` and `--max-connections-per-address 0`, since every client "
               "comes from 127.0.0.1; with its defaults otherwise for A and B, with "
               "`--keep-alive` for C; nginx from `bench/nginx.conf.in`, 2 workers):\n")
    out.append(f"    wrk -t1 -c{p['clients']} -d{d}s --latency -H 'Connection: close' "
               "http://127.0.0.1:PORT/")
    out.append(f"    wrk -t1 -c{p['many_clients']} -d{d}s --latency -H 'Connection: close' "
               "http://127.0.0.1:PORT/")
    out.append(f"    wrk -t1 -c{p['clients']} -d{d}s --latency http://127.0.0.1:PORT/")
    out.append(f"    strace -c -f -p PID [-p PID]   # during: wrk -t1 -c{p['clients']} "
               f"-d{p['trace_seconds']}s [-H 'Connection: close'] http://127.0.0.1:PORT/")
    out.append("    valgrind --tool=callgrind SERVER ...   # wrk as above, stopped by a script "
               f"after {p['counted']} answers; and once with no request")
    out.append(f"    bench/idle_clients.py PORT {p['idle']}; kill -TERM SERVER   # RSS, threads, "
               "time until it exited")
    out.append(f"    bench/idle_clients.py PORT {p['stop_conns']}; kill -TERM SERVER")
    out.append(f"    bench/idle_clients.py PORT {p['slow']} --unfinished   # while wrk runs as "
               f"above for {p['slow_duration']} s")
    out.append("")
    section = "\n".join(out)
    print(section)

    try:
        text = open(path).read()
    except FileNotFoundError:
        text = "# Load benchmark results\n\nWritten by bench/run.sh.\n\n"
    pattern = re.compile(r"^## " + re.escape(label) + r"\n.*?(?=^## |\Z)", re.M | re.S)
    if pattern.search(text):
        text = pattern.sub(lambda _: section + "\n", text)
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
