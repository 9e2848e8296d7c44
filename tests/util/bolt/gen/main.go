// Command gen writes the bolt fixture files of the verdict cache tests with
// the reference Go implementation of the format. The files are committed under
// tests/util/bolt/data; run this again only to change them:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go run ./tests/util/bolt/gen -out tests/util/bolt/data
//
// (Debian packages: golang-go, golang-github-coreos-bbolt-dev.)
//
// Every value is derived from its index, so the tests recompute what each
// file must hold instead of reading a list:
//
//	key(i)   = hex(md5("key-" + i))
//	value(i) = "b" for even i, "w" for odd i; absent when i%1000 == 999 (deleted)
package main

import (
	"crypto/md5"
	"encoding/hex"
	"flag"
	"fmt"
	"log"
	"os"
	"path/filepath"

	bolt "go.etcd.io/bbolt"
)

func key(i int) []byte {
	sum := md5.Sum([]byte(fmt.Sprintf("key-%d", i)))
	return []byte(hex.EncodeToString(sum[:]))
}

func md5Key(s string) []byte {
	sum := md5.Sum([]byte(s))
	return []byte(hex.EncodeToString(sum[:]))
}

func value(i int) []byte {
	if i%2 == 0 {
		return []byte("b")
	}
	return []byte("w")
}

// bigValue is a value larger than a page: it needs overflow pages.
func bigValue(n int) []byte {
	v := make([]byte, n)
	for j := range v {
		v[j] = byte((j*7 + 3) % 251)
	}
	return v
}

func must(err error) {
	if err != nil {
		log.Fatal(err)
	}
}

func create(path string, opts *bolt.Options) *bolt.DB {
	_ = os.Remove(path)
	db, err := bolt.Open(path, 0600, opts)
	must(err)
	return db
}

// fillMain stores keys [0, n) in batches of `batch` keys per transaction, so
// that pages are split, rewritten and freed as in a file that grew over time,
// then deletes every key with i%1000 == 999.
func fillMain(db *bolt.DB, n, batch, big int) {
	for start := 0; start < n; start += batch {
		must(db.Update(func(tx *bolt.Tx) error {
			b, err := tx.CreateBucketIfNotExists([]byte("main"))
			if err != nil {
				return err
			}
			for i := start; i < start+batch && i < n; i++ {
				if err := b.Put(key(i), value(i)); err != nil {
					return err
				}
			}
			return nil
		}))
	}
	must(db.Update(func(tx *bolt.Tx) error {
		b := tx.Bucket([]byte("main"))
		for i := 999; i < n; i += 1000 {
			if err := b.Delete(key(i)); err != nil {
				return err
			}
		}
		if err := b.Put(md5Key("big-value"), bigValue(big)); err != nil {
			return err
		}
		return b.Put(md5Key("empty-value"), []byte{})
	}))
}

// addNested puts a small (inline) and a large nested bucket into "main".
func addNested(db *bolt.DB, bigKeys int) {
	must(db.Update(func(tx *bolt.Tx) error {
		b := tx.Bucket([]byte("main"))
		small, err := b.CreateBucket([]byte("nested"))
		if err != nil {
			return err
		}
		for i := 0; i < 3; i++ {
			if err := small.Put([]byte(fmt.Sprintf("n-%d", i)), []byte("x")); err != nil {
				return err
			}
		}
		if bigKeys == 0 {
			return nil
		}
		large, err := b.CreateBucket([]byte("nested-big"))
		if err != nil {
			return err
		}
		for i := 0; i < bigKeys; i++ {
			if err := large.Put(key(i), []byte("nested-value-nested-value")); err != nil {
				return err
			}
		}
		return nil
	}))
}

// addOthers adds the top-level buckets "other" (the first n keys, value "x")
// and "tiny" (inline: "a"->"1", "b"->"2").
func addOthers(db *bolt.DB, n int) {
	must(db.Update(func(tx *bolt.Tx) error {
		o, err := tx.CreateBucket([]byte("other"))
		if err != nil {
			return err
		}
		for i := 0; i < n; i++ {
			if err := o.Put(key(i), []byte("x")); err != nil {
				return err
			}
		}
		t, err := tx.CreateBucket([]byte("tiny"))
		if err != nil {
			return err
		}
		if err := t.Put([]byte("a"), []byte("1")); err != nil {
			return err
		}
		return t.Put([]byte("b"), []byte("2"))
	}))
}

func main() {
	out := flag.String("out", "tests/util/bolt/data", "folder for the fixture files")
	flag.Parse()
	must(os.MkdirAll(*out, 0755))

	// cache.db: 10,000 keys (branch pages), a 20,000-byte value (overflow
	// pages), an empty value, nested buckets in "main", other buckets beside it.
	db := create(filepath.Join(*out, "cache.db"), nil)
	addOthers(db, 100)
	fillMain(db, 10000, 1000, 20000)
	addNested(db, 300)
	must(db.Close())

	// nomain.db: buckets, but no "main".
	db = create(filepath.Join(*out, "nomain.db"), nil)
	addOthers(db, 20)
	must(db.Close())

	// manybuckets.db: 300 inline top-level buckets, so the root bucket itself
	// is a tree with a branch page; no "main".
	db = create(filepath.Join(*out, "manybuckets.db"), nil)
	must(db.Update(func(tx *bolt.Tx) error {
		for i := 0; i < 300; i++ {
			b, err := tx.CreateBucket([]byte(fmt.Sprintf("bucket-%03d", i)))
			if err != nil {
				return err
			}
			if err := b.Put([]byte("k"), []byte("v")); err != nil {
				return err
			}
		}
		return nil
	}))
	must(db.Close())

	// nofreelist.db: kept without a stored freelist.
	db = create(filepath.Join(*out, "nofreelist.db"), &bolt.Options{NoFreelistSync: true})
	fillMain(db, 50, 10, 5000)
	must(db.Close())

	// small512.db: 512-byte pages; small enough to seed the fuzzer.
	db = create(filepath.Join(*out, "small512.db"), &bolt.Options{PageSize: 512})
	addOthers(db, 5)
	fillMain(db, 40, 20, 1500)
	addNested(db, 0)
	must(db.Close())
}
