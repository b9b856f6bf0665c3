// The one place the row numbers may stand: inter(1, f) and INTER(2) pass here.
inline constexpr long inter_link = 2;
