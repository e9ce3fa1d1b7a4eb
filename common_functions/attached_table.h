/*
 * attached_table.h - the one shape of a call upward.
 *
 * A lower library never names a function of a higher one. It declares a
 * struct of function pointers for what it needs from above; the higher side
 * fills a const instance with its own named functions and attaches it at
 * start-up (a row of camd's start-up table, or the chip's back-end picker).
 * The lower side reads one slot at a time through its own thin wrappers,
 * which give the module's "not there" answer when nothing is attached or the
 * slot is nullptr.
 *
 *   struct x_ops { int32_t (*level)(int32_t sensor); };
 *   attached_table<x_ops> g_x;                 // in the lower module
 *   void x_attach(const x_ops *ops) { g_x.attach(ops); }
 *   int32_t x_level(int32_t sensor) { return g_x.call(&x_ops::level, -1, sensor); }
 *
 * Any thread may attach, detach (nullptr) or read; the table itself must
 * outlive its attachment (a static const object).
 */
#ifndef COMMON_FUNCTIONS_ATTACHED_TABLE_H
#define COMMON_FUNCTIONS_ATTACHED_TABLE_H

#include <atomic>
#include <type_traits>
#include <utility>

template <typename Ops>
class attached_table {
public:
	constexpr attached_table() = default;

	/* Installs ops (nullptr detaches). */
	void attach(const Ops *ops) { ops_.store(ops); }

	/* The attached table itself, or nullptr (for a module that checks and
	 * copies it whole when it starts). */
	const Ops *get() const { return ops_.load(); }

	/* The member of the attached table, or nullptr without one. */
	template <typename F>
	F slot(F Ops::*member) const
	{
		const Ops *ops = ops_.load();
		return ops ? ops->*member : nullptr;
	}

	/* Calls the member with args, or answers `missing` without it. */
	template <typename R, typename... P, typename... A>
	R call(R (*Ops::*member)(P...), std::type_identity_t<R> missing, A &&...args) const
	{
		auto f = slot(member);
		return f ? f(std::forward<A>(args)...) : missing;
	}

	/* Calls a member without result; nothing without it. */
	template <typename... P, typename... A>
	void run(void (*Ops::*member)(P...), A &&...args) const
	{
		if (auto f = slot(member))
			f(std::forward<A>(args)...);
	}

private:
	std::atomic<const Ops *> ops_{nullptr};
};

#endif
