/* Outputs driven side by side in one loop, as the host's loop drives them:
 * the waits of each gathered, one poll, the child-exit pipe drained, each
 * advanced with its own descriptors when they got events or its time came.
 * An output that waited on a peer inside a call would hold up the others. */
#ifndef OUTPUT_LOOP_H
#define OUTPUT_LOOP_H

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "host/outputs/output.h"

class output_loop {
public:
	explicit output_loop(std::vector<ds_host::output *> outputs) : driven_(outputs.size())
	{
		for (size_t i = 0; i < outputs.size(); i++)
			driven_[i].out = outputs[i];
	}

	/* Each output's delivery begins; one that completes at once has ended. */
	void begin(size_t index, const std::string &line, const std::string &key = "")
	{
		driven_[index].ended = false;
		driven_[index].out->begin(line, key);
		take(driven_[index]);
	}

	bool ended(size_t index) const { return driven_[index].ended; }
	const ds_host::delivery_result &result(size_t index) const { return driven_[index].result; }

	/* One wait of at most `most`, and the advances after it. */
	void turn(std::chrono::milliseconds most = std::chrono::milliseconds(100))
	{
		using ds_host::output_clock;
		std::vector<struct pollfd> fds;
		std::vector<size_t> starts;
		std::vector<output_clock::time_point> dues;
		output_clock::time_point soonest = output_clock::now() + most;
		for (entry &e : driven_) {
			starts.push_back(fds.size());
			output_clock::time_point due = output_clock::time_point::max();
			e.out->add_waits({&fds, &due});
			dues.push_back(due);
			soonest = std::min(soonest, due);
		}
		starts.push_back(fds.size());
		long long left =
			std::chrono::ceil<std::chrono::milliseconds>(soonest - output_clock::now())
				.count();
		poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0)));
		ds_host::note_child_exits(fds.data(), fds.size());
		output_clock::time_point now = output_clock::now();
		for (size_t i = 0; i < driven_.size(); i++) {
			const struct pollfd *own = fds.data() + starts[i];
			size_t count = starts[i + 1] - starts[i];
			bool events = std::any_of(own, own + count, [](const struct pollfd &p) {
				return p.revents != 0;
			});
			if (events || now >= dues[i])
				driven_[i].out->advance(own, count);
			take(driven_[i]);
		}
	}

	/* Turns until the output at index ended, each_turn run after every
	 * turn; false when it has not after a generous time. */
	bool until_ended(size_t index, const std::function<void()> &each_turn = {},
			 std::chrono::seconds limit = std::chrono::seconds(120))
	{
		auto give_up = std::chrono::steady_clock::now() + limit;
		while (!ended(index)) {
			if (std::chrono::steady_clock::now() >= give_up)
				return false;
			turn();
			if (each_turn)
				each_turn();
		}
		return true;
	}

private:
	struct entry {
		ds_host::output *out = nullptr;
		bool ended = false;
		ds_host::delivery_result result;
	};
	static void take(entry &e)
	{
		if (!e.ended && e.out->take_result(&e.result))
			e.ended = true;
	}
	std::vector<entry> driven_;
};

#endif
