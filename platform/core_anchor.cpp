// Gives the core library a member even before any subsystem is built in.
namespace prn::detail {
int core_anchor = 0;
}
