namespace platform {
namespace posix {
int Main(int argc, char** argv);
}
}  // namespace platform

int main(int argc, char** argv) { return platform::posix::Main(argc, argv); }
