// Command check opens a bolt file with the reference Go implementation of the
// format, runs its consistency check and compares the file's contents with a
// list of expectations. The verdict cache tests run it on files written by
// kx; it prints "ok" and exits 0 when all is well.
//
//	check [-expect FILE] [-write] DB
//
// FILE holds one expectation per line: "<bucket> <hex key> <hex value>", or
// "<bucket> <hex key> -" for a key that must be absent. With -write, the
// checker then stores key "checker-key" = "checker-value" in bucket "main"
// and checks the file again, proving the file can be written on.
//
// Build offline with: GO111MODULE=off GOPATH=/usr/share/gocode go build
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"flag"
	"fmt"
	"os"
	"strings"
	"time"

	bolt "go.etcd.io/bbolt"
)

var problems int

func problem(format string, args ...interface{}) {
	problems++
	fmt.Printf("problem: "+format+"\n", args...)
}

func check(db *bolt.DB) {
	must(db.View(func(tx *bolt.Tx) error {
		for err := range tx.Check() {
			problem("check: %v", err)
		}
		n := 0
		err := tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			if n++; n <= 5 {
				s := b.Stats()
				fmt.Printf("bucket %q keys=%d depth=%d inline=%d\n", name, s.KeyN, s.Depth, s.InlineBucketN)
			}
			return nil
		})
		fmt.Printf("buckets %d\n", n)
		return err
	}))
}

func expect(db *bolt.DB, path string) {
	f, err := os.Open(path)
	must(err)
	defer f.Close()
	n := 0
	must(db.View(func(tx *bolt.Tx) error {
		sc := bufio.NewScanner(f)
		sc.Buffer(make([]byte, 1<<20), 1<<26)
		for sc.Scan() {
			fields := strings.Fields(sc.Text())
			if len(fields) != 3 {
				problem("bad expectation line %q", sc.Text())
				continue
			}
			n++
			b := tx.Bucket([]byte(fields[0]))
			if b == nil {
				problem("bucket %q missing", fields[0])
				continue
			}
			k, err := hex.DecodeString(fields[1])
			if err != nil {
				problem("bad key %q", fields[1])
				continue
			}
			got := b.Get(k)
			if fields[2] == "-" {
				if got != nil {
					problem("key %x in %q: want absent, got %d bytes", k, fields[0], len(got))
				}
				continue
			}
			want, err := hex.DecodeString(fields[2])
			if err != nil {
				problem("bad value %q", fields[2])
				continue
			}
			if got == nil || !bytes.Equal(got, want) {
				problem("key %x in %q: want %d bytes, got %d bytes (nil=%v)", k, fields[0], len(want), len(got), got == nil)
			}
		}
		return sc.Err()
	}))
	fmt.Printf("expectations %d\n", n)
}

func must(err error) {
	if err != nil {
		fmt.Printf("problem: %v\n", err)
		os.Exit(1)
	}
}

func main() {
	expectFile := flag.String("expect", "", "file of expected bucket/key/value lines")
	write := flag.Bool("write", false, "store a key in bucket main and check again")
	flag.Parse()
	if flag.NArg() != 1 {
		fmt.Println("usage: check [-expect FILE] [-write] DB")
		os.Exit(2)
	}
	// Read-only first: a read-write open may itself write (it stores a
	// freelist into a file kept without one).
	db, err := bolt.Open(flag.Arg(0), 0600, &bolt.Options{Timeout: time.Second, ReadOnly: true})
	must(err)
	check(db)
	if *expectFile != "" {
		expect(db, *expectFile)
	}
	if *write {
		must(db.Close())
		db, err = bolt.Open(flag.Arg(0), 0600, &bolt.Options{Timeout: time.Second})
		must(err)
		must(db.Update(func(tx *bolt.Tx) error {
			b, err := tx.CreateBucketIfNotExists([]byte("main"))
			if err != nil {
				return err
			}
			return b.Put([]byte("checker-key"), []byte("checker-value"))
		}))
		check(db)
	}
	must(db.Close())
	if problems > 0 {
		fmt.Printf("problems %d\n", problems)
		os.Exit(1)
	}
	fmt.Println("ok")
}
