// The file work of one invoice alone: what any server keeping the books' record formats
// and byte locks must do per invoice, with none of the server's own work around it.
//
// FloorBooks replays, with plain system calls on files it keeps open, the operations a
// posting of the typical invoice makes on the company's files (seen in a trace of the
// server):
//   - the entry number: the header's lock byte locked, the header read, the counter
//     written, the lock released (a call of its own);
//   - each of the three journal lines: the account's record read (its title and analytic
//     flag), then for the account and each of its parents the eight bytes of the month's
//     total locked and read; the header read under its lock; after the reads, the line
//     appended, every total written in place and the header's totals written;
//   - the VAT line and the portfolio item: the customer's record read (its name), the
//     record appended;
//   - the index files: one LMDB write transaction per file, with the keys of the records
//     added (journal: four indexes, VAT register: four, portfolio: two) and the next
//     record number, as the index engine stores them;
//   - the release: one unlock of every range of a file (the chart, the header).
// Durable: a log record of the invoice's size is appended to a preallocated log and
// synced once before the files are written, and the index environments are not synced
// (as under the redo log); not durable: no log, nothing synced.
//
// Reopened: the data files are opened at the start of the posting and closed at its end,
// and the header around the entry number's call, as a server that never holds a data file
// open between two calls must (each opening also asks the file's size); otherwise they
// stay open from invoice to invoice. The index environments stay open either way.
//
// It is a floor, not a server: every account exists, nothing is parsed or checked. Its
// rate against SQLite's on the same invoice bounds the rate a server keeping these formats
// and locks can reach on this machine.
//
// Chart record (kChartRecord bytes): the code at 0 (12 bytes, blank padded), the month's
// debit total at kDebitAt and credit total at kCreditAt (IEEE double, little-endian).
// Header (kHeaderBytes): the entry counter at kCounterAt (6 digits), the debit and credit
// totals at kHeaderDebitAt and kHeaderCreditAt (doubles).
//
// Thread-safety: one thread per FloorBooks.
#pragma once

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

class FloorBooks {
 public:
  static constexpr size_t kChartRecord = 306;
  static constexpr size_t kDebitAt = 114;
  static constexpr size_t kCreditAt = 234;
  static constexpr size_t kHeaderBytes = 182;
  static constexpr size_t kCounterAt = 126;
  static constexpr size_t kHeaderDebitAt = 54;
  static constexpr size_t kHeaderCreditAt = 62;
  static constexpr size_t kJournalRecord = 226;
  static constexpr size_t kVatRecord = 176;
  static constexpr size_t kPortfolioRecord = 131;
  static constexpr size_t kLogRecord = 2400;

  // One journal line: the account, its parents' codes, debit (type 1) or credit (2).
  struct Line {
    std::string account;
    std::vector<std::string> parents;
    int type;
    double amount;
  };

  FloorBooks(const std::string& dir, bool durable, bool reopened)
      : dir_(dir), durable_(durable), reopened_(reopened) {
    for (const char* name : kDataFiles) ::close(OpenFile(name, O_TRUNC));
    OpenDataFiles();
    log_ = OpenFile("log", O_TRUNC);
    std::string header(kHeaderBytes, ' ');
    std::memcpy(header.data() + kCounterAt, "000000", 6);
    std::memset(header.data() + kHeaderDebitAt, 0, 16);
    Write(header_, header.data(), header.size(), 0);
    const std::string zeros(1 << 20, '\0');
    Write(log_, zeros.data(), zeros.size(), 0);
    if (::fsync(log_) != 0) Die("fsync log");
    if (reopened_) CloseDataFiles();
    journal_index_ = OpenIndex("journal", 4);
    vat_index_ = OpenIndex("vat", 4);
    portfolio_index_ = OpenIndex("portfolio", 2);
  }
  ~FloorBooks() {
    for (Index* x : {&journal_index_, &vat_index_, &portfolio_index_}) mdb_env_close(x->env);
    if (!reopened_) CloseDataFiles();
    ::close(log_);
  }
  FloorBooks(const FloorBooks&) = delete;
  FloorBooks& operator=(const FloorBooks&) = delete;

  // Posts one invoice: three lines, one VAT line, one portfolio item.
  void Post(int64_t n, const std::vector<Line>& lines, double base, double total) {
    const int64_t entry = NextEntry();
    if (reopened_) OpenDataFiles();
    char entry_text[24];
    std::snprintf(entry_text, sizeof entry_text, "%06lld", static_cast<long long>(entry));
    Lock(header_, 0, 1);
    struct TotalWrite {
      off_t at;
      double value;
    };
    std::vector<TotalWrite> totals;
    char header[kHeaderBytes];
    double debit = 0, credit = 0;
    for (const Line& line : lines) {
      char record[kChartRecord];
      Read(chart_, record, sizeof record, RecordAt(line.account));
      const size_t column = line.type == 1 ? kDebitAt : kCreditAt;
      for (size_t k = 0; k <= line.parents.size(); ++k) {
        const std::string& code = k == 0 ? line.account : line.parents[k - 1];
        const off_t at = RecordAt(code) + static_cast<off_t>(column);
        Lock(chart_, at, 8);
        double value;
        Read(chart_, &value, sizeof value, at);
        totals.push_back({at, value + line.amount});
      }
      Read(header_, header, sizeof header, 0);
      (line.type == 1 ? debit : credit) += line.amount;
    }
    // The customer's record, for the VAT line's name and the portfolio item's title.
    char name[kChartRecord];
    Read(chart_, name, sizeof name, RecordAt(lines.front().account));
    Read(chart_, name, sizeof name, RecordAt(lines.front().account));
    if (durable_) {
      // The log record reaches the disk before any file is written.
      static const std::string record(kLogRecord, 'R');
      Write(log_, record.data(), record.size(), log_end_);
      char progress[16] = {};
      std::memcpy(progress, &entry, sizeof entry);
      Write(log_, progress, sizeof progress, 128);
      log_end_ = log_end_ + kLogRecord >= (1 << 20) ? 4096 : log_end_ + kLogRecord;
      if (::fdatasync(log_) != 0) Die("fdatasync log");
    }
    std::string journal(kJournalRecord, ' ');
    std::memcpy(journal.data(), entry_text, 6);
    std::vector<uint32_t> journal_records;
    for (size_t k = 0; k < lines.size(); ++k) journal_records.push_back(Append(journal_, journal));
    for (const TotalWrite& t : totals) Write(chart_, &t.value, sizeof t.value, t.at);
    // The header's totals, read under its lock above, kept here as well (no other writer).
    header_debit_ += debit;
    header_credit_ += credit;
    Write(header_, &header_debit_, sizeof header_debit_, kHeaderDebitAt);
    Write(header_, &header_credit_, sizeof header_credit_, kHeaderCreditAt);
    std::string vat(kVatRecord, ' ');
    std::memcpy(vat.data(), &base, sizeof base);
    std::memcpy(vat.data() + 8, &total, sizeof total);
    const uint32_t vat_record = Append(vat_, vat);
    const uint32_t item_record = Append(portfolio_, std::string(kPortfolioRecord, ' '));
    const std::string invoice = "F" + std::to_string(n);
    std::vector<std::pair<int, std::string>> keys;
    for (size_t k = 0; k < lines.size(); ++k) {
      keys = {{1, "C40615" + std::string(entry_text)},
              {2, Padded(lines[k].account, 12) + "C40615"},
              {3, std::string(6, ' ')},
              {4, std::string(12, ' ')}};
      Insert(journal_index_, keys, journal_records[k], k == 0, k + 1 == lines.size());
    }
    char register_no[16];
    std::snprintf(register_no, sizeof register_no, "A%010lld", static_cast<long long>(n));
    Insert(vat_index_,
           {{1, Padded(lines.front().account, 12) + "C40615"},
            {2, Padded(invoice, 15)},
            {3, register_no},
            {4, "C40615" + std::string(entry_text)}},
           vat_record, true, true);
    Insert(portfolio_index_,
           {{1, "C40715" + Padded(lines.front().account, 12)},
            {2, "C40615" + std::string(entry_text)}},
           item_record, true, true);
    if (reopened_) {
      CloseDataFiles();  // the locks end with the descriptors
    } else {
      UnlockAll(chart_);
      UnlockAll(header_);
    }
  }

  // Adds an account record (outside the timed work).
  void AddAccount(const std::string& code) {
    if (reopened_) OpenDataFiles();
    if (records_.count(code)) return;
    std::string record(kChartRecord, ' ');
    std::memcpy(record.data(), Padded(code, 12).data(), 12);
    std::memset(record.data() + kDebitAt, 0, 8);
    std::memset(record.data() + kCreditAt, 0, 8);
    const off_t at = static_cast<off_t>(records_.size() * kChartRecord);
    Write(chart_, record.data(), record.size(), at);
    records_[code] = at;
    if (reopened_) CloseDataFiles();
  }

  // The month's debit and credit totals of every account.
  std::map<std::string, std::pair<double, double>> June() const {
    std::map<std::string, std::pair<double, double>> out;
    const int chart = OpenFile("chart", 0);
    for (const auto& [code, at] : records_) {
      double d, c;
      Read(chart, &d, sizeof d, at + static_cast<off_t>(kDebitAt));
      Read(chart, &c, sizeof c, at + static_cast<off_t>(kCreditAt));
      out[code] = {d, c};
    }
    ::close(chart);
    return out;
  }

 private:
  struct Index {
    MDB_env* env = nullptr;
    MDB_dbi meta = 0;
    std::vector<MDB_dbi> dbs;
    MDB_txn* txn = nullptr;
    uint32_t next = 1;
  };

  [[noreturn]] static void Die(const char* what) {
    std::perror(what);
    std::abort();
  }
  static constexpr const char* kDataFiles[] = {"chart", "header", "journal", "vat", "portfolio"};

  int OpenFile(const char* name, int flags) const {
    const int fd = ::open((dir_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) Die(name);
    return fd;
  }
  // Opens the data files as a call does: each opened and its size asked.
  void OpenDataFiles() {
    int* fds[] = {&chart_, &header_, &journal_, &vat_, &portfolio_};
    for (size_t k = 0; k < std::size(kDataFiles); ++k) {
      *fds[k] = OpenFile(kDataFiles[k], 0);
      struct stat st;
      if (::fstat(*fds[k], &st) != 0) Die("fstat");
    }
  }
  void CloseDataFiles() {
    for (int fd : {chart_, header_, journal_, vat_, portfolio_}) ::close(fd);
  }
  static void Write(int fd, const void* p, size_t n, off_t at) {
    if (::pwrite(fd, p, n, at) != static_cast<ssize_t>(n)) Die("pwrite");
  }
  static void Read(int fd, void* p, size_t n, off_t at) {
    if (::pread(fd, p, n, at) != static_cast<ssize_t>(n)) Die("pread");
  }
  static void Lock(int fd, off_t at, off_t n) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = n;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) Die("lock");
  }
  static void UnlockAll(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) Die("unlock");
  }
  // Appends a record at the file's end (its size asked, as a shared file's must be);
  // its 1-based record number.
  static uint32_t Append(int fd, const std::string& record) {
    struct stat st;
    if (::fstat(fd, &st) != 0) Die("fstat");
    Write(fd, record.data(), record.size(), st.st_size);
    return static_cast<uint32_t>(static_cast<size_t>(st.st_size) / record.size() + 1);
  }
  static std::string Padded(const std::string& s, size_t n) {
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
  }
  off_t RecordAt(const std::string& code) const {
    const auto it = records_.find(code);
    if (it == records_.end()) Die("account missing");
    return it->second;
  }
  int64_t NextEntry() {
    const int opened = reopened_ ? OpenFile("header", 0) : -1;
    if (reopened_) header_ = opened;
    Lock(header_, 0, 1);
    char header[kHeaderBytes];
    Read(header_, header, sizeof header, 0);
    const int64_t next = std::atoll(std::string(header + kCounterAt, 6).c_str()) + 1;
    char text[24];
    std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(next));
    Write(header_, text, 6, kCounterAt);
    if (reopened_) {
      ::close(opened);
    } else {
      UnlockAll(header_);
    }
    return next;
  }

  Index OpenIndex(const char* name, int count) const {
    Index x;
    const std::string path = dir_ + "/" + name + ".idx";
    if (mdb_env_create(&x.env) != 0) Die("mdb_env_create");
    mdb_env_set_maxdbs(x.env, 16);
    mdb_env_set_mapsize(x.env, 64u << 20);
    if (mdb_env_open(x.env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC, 0644) != 0) {
      Die("mdb_env_open");
    }
    MDB_txn* txn;
    if (mdb_txn_begin(x.env, nullptr, 0, &txn) != 0) Die("mdb_txn_begin");
    for (int k = 1; k <= count; ++k) {
      MDB_dbi dbi;
      const std::string db = "index." + std::to_string(k);
      if (mdb_dbi_open(txn, db.c_str(), MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED, &dbi) != 0) {
        Die("mdb_dbi_open");
      }
      x.dbs.push_back(dbi);
    }
    if (mdb_dbi_open(txn, "meta", MDB_CREATE, &x.meta) != 0) Die("mdb_dbi_open meta");
    if (mdb_txn_commit(txn) != 0) Die("mdb_txn_commit");
    return x;
  }
  // A record number as the index engine stores it: four bytes, big-endian.
  static std::string RecordNumber(uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, sizeof b);
  }
  // Adds the keys of one record in the open transaction (begun when `first`, committed
  // with the next record number when `last`).
  static void Insert(Index& x, const std::vector<std::pair<int, std::string>>& keys,
                     uint32_t record, bool first, bool last) {
    if (first && mdb_txn_begin(x.env, nullptr, 0, &x.txn) != 0) Die("mdb_txn_begin");
    std::string data = RecordNumber(record);
    for (const auto& [number, text] : keys) {
      std::string key = "\x01" + text;
      MDB_val k{key.size(), key.data()};
      MDB_val v{data.size(), data.data()};
      if (mdb_put(x.txn, x.dbs[static_cast<size_t>(number - 1)], &k, &v, 0) != 0) Die("mdb_put");
    }
    x.next = record + 1;
    if (last) {
      std::string next = RecordNumber(x.next);
      MDB_val k{11, const_cast<char*>("next_record")};
      MDB_val v{next.size(), next.data()};
      if (mdb_put(x.txn, x.meta, &k, &v, 0) != 0) Die("mdb_put meta");
      if (mdb_txn_commit(x.txn) != 0) Die("mdb_txn_commit");
      x.txn = nullptr;
    }
  }

  std::string dir_;
  bool durable_;
  bool reopened_;
  int chart_ = -1, header_ = -1, journal_ = -1, vat_ = -1, portfolio_ = -1, log_ = -1;
  off_t log_end_ = 4096;
  double header_debit_ = 0, header_credit_ = 0;
  std::map<std::string, off_t> records_;
  Index journal_index_, vat_index_, portfolio_index_;
};

}  // namespace qv::bench
