# Which test cases CTest runs under Wine (Windows build): a gtest filter per
# test program, or "built-only" to build it without running it there. Every
# case runs in the Linux builds (ASan and TSan).
#
# The fast link's request at 5 % loss runs past its limit under Wine on a busy
# machine (its resends pace on real time, and Wine's timers are coarse); the
# 0 % and 1 % cases run.
set(KELVARA_WINE_TESTS_core "-Loss/FastLinkPeerRequest.AnswersAsOverTCP/2")
#
# The panel server's route suites make hundreds of requests, each on a new
# connection and so each with a same-user check. Wine builds the TCP table's
# owner column by looking through the open files of every process, which on a
# busy machine takes from a quarter of a second to several seconds a read, so
# a request there can run past the test client's 10 s limit. The status
# document suites make fewer requests but were seen past it too on a loaded
# machine. They run in the Linux builds; the rest of the panel suite (the
# same-user check on the real TCP table, the window host, resources, notices)
# runs here.
set(KELVARA_WINE_TESTS_panel "-PanelServer*:RemoteRoutes*:AccountUI*:PanelStatus*:RemoteStatus*")
#
# Wine's CreateProcess takes the pseudo-console attribute but starts the
# child on the test process's own console and standard handles, so cmd.exe
# never sees the keys sent to the pseudo console; the whole-session case
# runs on Windows itself. Nor does Wine 8 hand the child the console's own
# handles when the start-up information asks for standard handles and gives
# none (STARTF_USESTDHANDLES with null handles): cmd.exe then starts without
# any, and only the console host's own screen set-up comes out before the
# child ends. The start failure through the same code runs here.
set(KELVARA_WINE_TESTS_bridge "-ShellConPty.CommandsRunAndTheSessionEnds")
#
# The host's connect flood: the host looks up the owner of a connection in
# the TCP table once its first line has come (the flood's silent connections
# cost no lookup), and Wine builds that table by going through the open files
# of every process: with the flood's hundreds of sockets open, the one lookup
# for the agent's own connection takes seconds, past the exchange's 3 s limit
# (measured: 2 of 20 exchanges answered, the slowest 3.3 s, the others "i/o
# timeout"; on Linux 20 of 20). So the case measures Wine's table, not the
# cap. It runs in the Linux builds (ASan and TSan), where the cap, the room a
# flood makes for the agent and the time limits are what it measures.
set(KELVARA_WINE_TESTS_systemhost "-SystemHost.AConnectFloodStaysWithinTheCapAndTheAgentIsStillAnswered")
