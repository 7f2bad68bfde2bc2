// Replays corpus files through a fuzz target, for builds without libFuzzer:
// every committed input (and every input that ever failed) stays tested.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
				   std::istreambuf_iterator<char>());
	LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	return 1;
}

int main(int argc, char **argv)
{
	int replayed = 0;
	for (int i = 1; i < argc; i++) {
		struct stat st;
		if (stat(argv[i], &st) != 0) {
			fprintf(stderr, "no such corpus: %s\n", argv[i]);
			return 1;
		}
		if (!S_ISDIR(st.st_mode)) {
			replayed += replay(argv[i]);
			continue;
		}
		DIR *dir = opendir(argv[i]);
		while (struct dirent *entry = readdir(dir))
			if (entry->d_name[0] != '.')
				replayed += replay(std::string(argv[i]) + "/" + entry->d_name);
		closedir(dir);
	}
	printf("%d inputs replayed\n", replayed);
	return replayed ? 0 : 1;
}
