// Passes: named rows, a loop over the rows, other names ending in inter.
long a(T& t, long f, long k) { return t.inter(inter_link, f) + t.inter(k, f) + pinter(2, f) + printer[0]; }
long b(T& t, long f) { return t.inter(2, f); }
long c(const Row& r) { return r.inter[0]; }
// the structure code in INTER(2)
