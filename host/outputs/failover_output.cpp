#include "host/outputs/failover_output.h"

#include "host/common/signals.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

class failover_output : public output {
public:
	failover_output(std::vector<failover_target> targets, std::chrono::seconds back_to_first)
		: targets_(std::move(targets)), back_to_first_(back_to_first)
	{
	}

	void begin(const std::string &line, const std::string &key) override
	{
		using clock = std::chrono::steady_clock;
		if (current_ != 0 && clock::now() - moved_at_ >= back_to_first_) {
			_log(NORV_LOG_NOTICE, "ds-host: going back to %s after %lld s on %s\n",
			     targets_[0].shown.c_str(),
			     static_cast<long long>(back_to_first_.count()),
			     targets_[current_].shown.c_str());
			current_ = 0;
		}
		delivering_ = current_;
		targets_[delivering_].out->begin(line, key);
	}

	bool take_result(delivery_result *result) override
	{
		if (!targets_[delivering_].out->take_result(result))
			return false;
		result->target = targets_[delivering_].shown;
		/* a refusal is the batch's, not the target's: another would refuse it too */
		if (result->delivered() || result->kind == delivery_result::outcome::refused ||
		    stop_requested) {
			failed_in_turn_ = 0;
			return true;
		}
		current_ = (delivering_ + 1) % targets_.size();
		moved_at_ = std::chrono::steady_clock::now();
		result->next_target = targets_[current_].shown;
		/* the next has not failed yet: it is tried at once; once every one
		 * failed in turn, the instance's back-off paces the round */
		result->next_untried = ++failed_in_turn_ % targets_.size() != 0;
		return true;
	}

	/* the target of the delivery under way, or the one kept open for the next */
	void add_waits(const output_waits &waits) override
	{
		targets_[delivering_].out->add_waits(waits);
	}
	void advance(const struct pollfd *fds, size_t count) override
	{
		targets_[delivering_].out->advance(fds, count);
	}
	void abandon() override { targets_[delivering_].out->abandon(); }

	std::string claim() override
	{
		for (failover_target &t : targets_) {
			std::string refused = t.out->claim();
			if (!refused.empty())
				return refused;
		}
		return {};
	}

	std::string in_use() const override { return targets_[current_].shown; }
	/* on the connection kept open, where the last delivery went */
	bool publish_status(const std::string &document) override
	{
		return targets_[delivering_].out->publish_status(document);
	}
	void say_goodbye() override { targets_[delivering_].out->say_goodbye(); }
	bool saying_goodbye() const override { return targets_[delivering_].out->saying_goodbye(); }

	/* each target: a failover is only as good as its last */
	bool try_connect(std::string *found) override
	{
		bool all = true;
		found->clear();
		for (failover_target &t : targets_) {
			std::string one;
			// The call stands before && so that a target is tried even after an earlier one
			// failed.
			all = t.out->try_connect(&one) && all;
			*found += (found->empty() ? "" : "; ") + one;
		}
		return all;
	}

private:
	std::vector<failover_target> targets_;
	std::chrono::seconds back_to_first_;
	size_t current_ = 0;        /* where the next delivery goes */
	size_t delivering_ = 0;     /* where the last one went */
	size_t failed_in_turn_ = 0; /* failures since the last delivery */
	// Read only while current_ is not 0, thus after a move has set it.
	std::chrono::steady_clock::time_point moved_at_{};
};

} // namespace

std::unique_ptr<output> make_failover_output(std::vector<failover_target> targets,
					     std::chrono::seconds back_to_first)
{
	return std::make_unique<failover_output>(std::move(targets), back_to_first);
}

} // namespace ds_host
